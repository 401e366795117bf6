#pragma once
// A signed release: what a community published on its mirrors, vouched for by
// its key, so that no mirror and no one on the network between a mirror and
// a player can hand the launcher anything else. It names the client and the
// launcher version, when it stops being good, and the size and SHA-256 of
// every file a launcher may fetch from the mirror. A launcher built with the
// community's public keys takes nothing from a mirror that it does not list.
//
// vornela-release.txt, at the mirror's root: UTF-8, each line ended by LF, in
// this order (the file lines by path, each path once):
//
//   vornela-release 1
//   client <client version>
//   launcher <launcher version>
//   expires <YYYY-MM-DDTHH:MM:SSZ>                  only when it expires
//   file <size> <SHA-256, 64 lower-case hex digits> <path below the mirror root>
//
// The path is the file's name on the mirror's disk, "/" between folders
// ("element/<payload name>", "update3.list"); it runs to the end of the line.
//
// vornela-release.sig beside it, one line: "ecdsa-p256-sha256 <key id>
// <signature>" with the signature (r || s) in 128 lower-case hex digits,
// over the exact bytes of vornela-release.txt. The key id, the first 16 hex
// digits of the SHA-256 of the public key's 64 bytes, only tells people
// which key signed; the launcher tries every key it has.
//
// Key files, one line each: "vornela-release-key p256 <X || Y in 128 hex
// digits>" for a public key, "vornela-release-secret p256 <secret in 64 hex
// digits> <X || Y>" for a secret one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/cancel.h"
#include "core/http.h"
#include "core/virtual_path.h"
#include "platform/crypto.h"

inline constexpr const wchar_t* kReleaseFileName = L"vornela-release.txt";
inline constexpr const wchar_t* kReleaseSignatureName = L"vornela-release.sig";

// The refusals a launcher with keys words as status lines, after "Ошибка: ".
inline constexpr const wchar_t* kReleaseUnsignedText = L"обновление не подписано ключом сообщества";
inline constexpr const wchar_t* kReleaseExpiredText = L"подпись обновления просрочена";
inline constexpr const wchar_t* kReleaseRollbackText = L"сервер предлагает более старую версию";

struct SignedFile {
    std::uint64_t size = 0;
    platform::Sha256Digest sha256{};
};

// A value, shared read-only by every thread of a run.
struct SignedRelease {
    std::int32_t clientVersion = 0;
    std::int32_t launcherVersion = 0;
    std::optional<std::int64_t> expires;  // seconds since 1970 UTC
    std::map<std::wstring, SignedFile> files;

    // Null when the path is not listed; paths compare exactly.
    const SignedFile* find(std::wstring_view path) const;
};

// The public keys a launcher accepts; empty in a build without keys.
using ReleaseKeys = std::vector<platform::P256PublicKey>;

// The keys this program was built with (the CMake cache variable
// VORNELA_RELEASE_KEYS). Each program links the set it is built with, from
// a source file the build generates.
const ReleaseKeys& builtInReleaseKeys();

std::string formatRelease(const SignedRelease& release);
// Raises LauncherError "signed release, line N: <why>" for anything but the
// form above.
SignedRelease parseRelease(std::string_view text);

std::string releaseKeyId(const platform::P256PublicKey& key);
std::string formatReleaseSignature(const platform::P256PublicKey& key, const platform::P256Signature& signature);
std::optional<platform::P256Signature> parseReleaseSignature(std::string_view text);

std::string formatPublicKey(const platform::P256PublicKey& key);
std::string formatSecretKey(const platform::P256KeyPair& pair);
// Nothing for any other text; a trailing line end (LF or CR LF) is allowed.
std::optional<platform::P256PublicKey> parsePublicKey(std::string_view text);
std::optional<platform::P256KeyPair> parseSecretKey(std::string_view text);

// "2027-01-17T12:00:00Z" and back; nothing for any other text.
std::string formatUtcTime(std::int64_t seconds);
std::optional<std::int64_t> parseUtcTime(std::string_view text);

enum class ReleaseVerdict { Trusted, Unsigned, Expired };

// What the two files a mirror served say: Unsigned unless a key of `keys`
// signed exactly `text`; Expired when it did but the expiry lies before
// `now`. Trusted fills `release`. A text that a key signed but that does not
// parse raises parseRelease's error.
ReleaseVerdict verifyRelease(const Bytes& text, const Bytes& signature, const ReleaseKeys& keys, std::int64_t now,
                             SignedRelease& release);

// Where a payload lies below the mirror root.
std::wstring payloadReleasePath(std::wstring_view virtualPath);

// One body checked against its line of the release as it arrives: a
// declared length or a body past the signed size is refused at once, so a
// hostile server cannot send more than one read beyond it; finish compares
// size and SHA-256. Without a release nothing is checked. Each check raises
// LauncherError naming the path.
class SignedBody {
public:
    // Raises "<path> is not listed in the signed release".
    SignedBody(const SignedRelease* release, std::wstring path);

    // The next body carries the bytes from `from` on (a resumed download):
    // its declared length counts from there. `from` must be what came so far.
    void continueAt(std::uint64_t from);
    void declared(std::uint64_t length);
    void piece(const std::uint8_t* data, std::size_t size);
    void finish();
    // `inner`, with this check before each of its calls.
    BodySink guard(BodySink inner);

    bool checked() const { return file_ != nullptr; }
    std::uint64_t signedSize() const { return file_ != nullptr ? file_->size : 0; }

private:
    std::wstring path_;
    const SignedFile* file_ = nullptr;
    std::uint64_t received_ = 0;
    std::uint64_t from_ = 0;
    std::optional<platform::Sha256Context> hash_;
};

// A small file of the mirror (`relative` below `baseUrl`), whole, checked
// against the release when there is one. `noCache` adds the cache-busting
// token. Raises the HTTP client's errors and SignedBody's.
Bytes getMirrorFile(platform::HttpSession& session, const std::wstring& baseUrl, const std::wstring& relative,
                    const CancelFlag* cancel, const SignedRelease* release, bool noCache,
                    std::uint32_t* status = nullptr);
