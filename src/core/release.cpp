/*
 * Writes and reads the signed list of a mirror's files, with their sizes and SHA-256 digests, and
 * holds downloads to it. verifyRelease tests the raw bytes of the list against the release keys
 * and parses them once a key matches. The resulting SignedRelease goes to SignedBody, which looks
 * up one path and checks length and digest as the bytes arrive: continueAt and declared come
 * before the pieces they concern, finish after the last. getMirrorFile joins these steps for files
 * small enough to keep in memory. The format functions and their parse counterparts share the same
 * constants and layout, so they must change together.
 */
#include "core/release.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/error.h"
#include "core/text.h"
#include "core/url.h"

namespace {

// These texts are matched byte for byte when read back, so changing one makes the files already
// written with it unreadable.
constexpr std::string_view kReleaseHeader = "vornela-release 1";
constexpr std::string_view kSignatureScheme = "ecdsa-p256-sha256";
constexpr std::string_view kPublicKeyHeader = "vornela-release-key p256";
constexpr std::string_view kSecretKeyHeader = "vornela-release-secret p256";

std::string hex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
    return hex(bytes.data(), N);
}

// Lower-case digits only: a text has one spelling, so it signs one way.
template <std::size_t N>
bool parseHex(std::string_view text, std::array<std::uint8_t, N>& out) {
    // The exact length is tested first, so the indexing below stays inside the text. On a bad
    // digit `out` is left partly written, and callers must drop it.
    if (text.size() != 2 * N) return false;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Plain decimal digits, no sign, no leading zero, within `limit`.
bool parseCount(std::string_view text, std::uint64_t limit, std::uint64_t& out) {
    // "0" passes, "007" does not.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops at the first character that is no digit, so "12x" is refused by the end
    // test and a number beyond 64 bits by `ec`.
    return ec == std::errc() && end == text.data() + text.size() && out <= limit;
}

// One line of a key or signature file: the text without its line end.
std::string_view singleLine(std::string_view text) {
    if (text.ends_with("\r\n"))
        text.remove_suffix(2);
    else if (text.ends_with("\n"))
        text.remove_suffix(1);
    return text;
}

// Splits at every single space without merging them: "a  b" gives "a", "" and "b", and a trailing
// space gives an empty last word. Callers that count or parse the words thereby refuse stray
// spaces.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= line.size()) {
        const std::size_t space = line.find(' ', at);
        out.push_back(line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the year before, which puts the leap day last and
    // lets one formula give the day of the year. An era is 400 years, or 146097 days. For
    // 1970-01-01 the year becomes 1969, era 4, year 369 of the era, day 306 of the year; that is
    // day 135080 of the era, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero; taking off 399 first makes negative years round down, so
    // `yoe` stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. Day 0 gives 135080 as day of the era, and
    // (135080 - 92 + 3 - 0) / 365 = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March as 0. Day 306 of the year gives month 10, which the lines
    // below turn into January, and the year then goes up by one.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

[[noreturn]] void badLine(std::size_t number, const std::string& why) {
    throw LauncherError("signed release, line " + std::to_string(number) + ": " + why);
}

platform::Sha256Digest sha256Of(const std::uint8_t* data, std::size_t size) {
    platform::Sha256Context ctx;
    while (size > 0) {
        // At most 1 GiB goes into one call, so the length of a piece fits 32 bits whatever the
        // whole size.
        const std::size_t n = std::min<std::size_t>(size, 1u << 30);
        platform::sha256Update(ctx, data, n);
        data += n;
        size -= n;
    }
    return platform::sha256Finish(ctx);
}

}  // namespace

const SignedFile* SignedRelease::find(std::wstring_view path) const {
    // The pointer leads into the release's own map, so it must not outlive the release.
    const auto it = files.find(std::wstring(path));
    return it == files.end() ? nullptr : &it->second;
}

// The lines come in the order parseRelease insists on: header, versions, expiry, files. The
// signature covers these exact bytes, so even a change of spacing needs a new signature.
std::string formatRelease(const SignedRelease& release) {
    std::string out = std::string(kReleaseHeader) + "\n";
    out += "client " + std::to_string(release.clientVersion) + "\n";
    out += "launcher " + std::to_string(release.launcherVersion) + "\n";
    if (release.expires) out += "expires " + formatUtcTime(*release.expires) + "\n";
    // In the order of the UTF-8 bytes, which a reader checks; a wide
    // string's order differs on Windows beyond U+FFFF.
    std::vector<std::pair<std::string, const SignedFile*>> lines;
    for (const auto& [path, file] : release.files) lines.emplace_back(toUtf8(path), &file);
    std::sort(lines.begin(), lines.end());
    for (const auto& [path, file] : lines)
        out += "file " + std::to_string(file->size) + " " + hex(file->sha256) + " " + path + "\n";
    return out;
}

SignedRelease parseRelease(std::string_view text) {
    SignedRelease release;
    std::size_t number = 0;
    bool client = false, launcher = false;
    std::string_view lastPath;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        // The last line needs its "\n" too, so a list cut off in the middle of a line is refused.
        if (end == std::string_view::npos) badLine(number, "no line end");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (number == 1) {
            if (line != kReleaseHeader) badLine(number, "not \"vornela-release 1\"");
            continue;
        }
        const std::size_t space = line.find(' ');
        const std::string_view keyword = line.substr(0, space);
        const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        std::uint64_t value = 0;
        if (keyword == "client" || keyword == "launcher") {
            bool& seen = keyword == "client" ? client : launcher;
            // Each version may come once, before any expiry or file line; the two may stand in
            // either order.
            if (seen || !release.files.empty() || release.expires) badLine(number, std::string(keyword) + " out of place");
            // The limit is the largest signed 32-bit number, so the cast below cannot change the
            // value.
            if (!parseCount(rest, std::numeric_limits<std::int32_t>::max(), value))
                badLine(number, "not a version number");
            (keyword == "client" ? release.clientVersion : release.launcherVersion) = static_cast<std::int32_t>(value);
            seen = true;
        } else if (keyword == "expires") {
            if (!client || !launcher || release.expires || !release.files.empty()) badLine(number, "expires out of place");
            release.expires = parseUtcTime(rest);
            if (!release.expires) badLine(number, "not a time as 2027-01-17T12:00:00Z");
        } else if (keyword == "file") {
            if (!client || !launcher) badLine(number, "file before the versions");
            const std::vector<std::string_view> parts = words(rest);
            SignedFile file;
            if (parts.size() < 3 || !parseCount(parts[0], std::numeric_limits<std::uint64_t>::max(), file.size) ||
                !parseHex(parts[1], file.sha256))
                badLine(number, "not \"file <size> <sha256> <path>\"");
            // Cut from the whole rest of the line rather than taken from parts[2], because a path
            // may contain spaces. With size "12" and a digest of 64 digits the path starts at 2 +
            // 64 + 2 = 68, after both separators.
            const std::string_view path = rest.substr(parts[0].size() + parts[1].size() + 2);
            if (path.empty() || path.find('\r') != std::string_view::npos) badLine(number, "no path");
            // Strictly rising byte order rules out a repeated path with one comparison per line.
            // `lastPath` stays valid because remove_prefix moves the view and leaves the
            // characters alone.
            if (!lastPath.empty() && path <= lastPath) badLine(number, "paths out of order or repeated");
            lastPath = path;
            release.files.emplace(fromUtf8(path), file);
        } else {
            badLine(number, "unknown line");
        }
    }
    if (number == 0) badLine(1, "empty");
    if (!client || !launcher) badLine(number, "no client or launcher version");
    return release;
}

std::string releaseKeyId(const platform::P256PublicKey& key) {
    // The first 16 hex digits, that is 8 bytes of the digest: the size parseReleaseSignature
    // expects for its second word.
    return hex(sha256Of(key.data(), key.size())).substr(0, 16);
}

std::string formatReleaseSignature(const platform::P256PublicKey& key, const platform::P256Signature& signature) {
    return std::string(kSignatureScheme) + " " + releaseKeyId(key) + " " + hex(signature) + "\n";
}

std::optional<platform::P256Signature> parseReleaseSignature(std::string_view text) {
    const std::vector<std::string_view> parts = words(singleLine(text));
    platform::P256Signature signature{};
    std::array<std::uint8_t, 8> id{};
    // The key id must be well formed but is not handed back; verifyRelease tries the keys one
    // after another rather than choosing by it.
    if (parts.size() != 3 || parts[0] != kSignatureScheme || !parseHex(parts[1], id) || !parseHex(parts[2], signature))
        return std::nullopt;
    return signature;
}

std::string formatPublicKey(const platform::P256PublicKey& key) {
    return std::string(kPublicKeyHeader) + " " + hex(key) + "\n";
}

std::string formatSecretKey(const platform::P256KeyPair& pair) {
    return std::string(kSecretKeyHeader) + " " + hex(pair.secret) + " " + hex(pair.publicKey) + "\n";
}

std::optional<platform::P256PublicKey> parsePublicKey(std::string_view text) {
    text = singleLine(text);
    platform::P256PublicKey key{};
    // The total length is tested before the separator is indexed: the header, one space and 128
    // hex digits for 64 bytes.
    if (!text.starts_with(kPublicKeyHeader) || text.size() != kPublicKeyHeader.size() + 1 + 128 ||
        text[kPublicKeyHeader.size()] != ' ' || !parseHex(text.substr(kPublicKeyHeader.size() + 1), key))
        return std::nullopt;
    return key;
}

std::optional<platform::P256KeyPair> parseSecretKey(std::string_view text) {
    text = singleLine(text);
    platform::P256KeyPair pair{};
    // `at` is where the secret's 64 digits start; the space after them is at + 64 and the public
    // key's 128 digits start at at + 65.
    const std::size_t at = kSecretKeyHeader.size() + 1;
    if (!text.starts_with(kSecretKeyHeader) || text.size() != at + 64 + 1 + 128 || text[at - 1] != ' ' ||
        text[at + 64] != ' ' || !parseHex(text.substr(at, 64), pair.secret) ||
        !parseHex(text.substr(at + 65), pair.publicKey))
        return std::nullopt;
    return pair;
}

std::string formatUtcTime(std::int64_t seconds) {
    // Rounds down for times before 1970 too, so that `rest` lies within 0 to 86399. For -1 this
    // gives day -1 and rest 86399, shown as 1969-12-31T23:59:59Z; plain division would give day 0
    // and a negative time.
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const std::int64_t rest = seconds - days * 86400;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(days, y, m, d);
    char text[48];
    std::snprintf(text, sizeof(text), "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return text;
}

std::optional<std::int64_t> parseUtcTime(std::string_view text) {
    // The length comes first: with exactly 20 characters every fixed position read here and below
    // exists.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    // Reads a field of fixed width, digits only, so a sign or a space is refused; a value outside
    // low to high gives nothing.
    const auto field = [&](std::size_t at, std::size_t width, unsigned low, unsigned high) -> std::optional<unsigned> {
        unsigned value = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        if (value < low || value > high) return std::nullopt;
        return value;
    };
    // Years start at 1970, so the result is never negative, and a leap second written as 60 is
    // refused.
    const auto y = field(0, 4, 1970, 9999), mo = field(5, 2, 1, 12), d = field(8, 2, 1, 31), h = field(11, 2, 0, 23),
               mi = field(14, 2, 0, 59), s = field(17, 2, 0, 59);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    const std::int64_t days = daysFromCivil(*y, *mo, *d);
    // 31 February comes back as 3 March: refuse dates that do not exist.
    std::int64_t yy = 0;
    unsigned mm = 0, dd = 0;
    civilFromDays(days, yy, mm, dd);
    if (yy != *y || mm != *mo || dd != *d) return std::nullopt;
    return days * 86400 + *h * 3600 + *mi * 60 + *s;
}

// `release` is written only for Trusted; the other verdicts leave it as it was. A text that is
// correctly signed but malformed gives no verdict: parseRelease raises LauncherError.
ReleaseVerdict verifyRelease(const Bytes& text, const Bytes& signature, const ReleaseKeys& keys, std::int64_t now,
                             SignedRelease& release) {
    const std::optional<platform::P256Signature> sig =
        parseReleaseSignature(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
    if (!sig) return ReleaseVerdict::Unsigned;
    // The digest covers the bytes as received, before any parsing, so the parser sees nothing that
    // no release key has signed.
    const platform::Sha256Digest digest = sha256Of(text.data(), text.size());
    const bool signedByUs = std::any_of(keys.begin(), keys.end(), [&](const platform::P256PublicKey& key) {
        return platform::p256Verify(key, digest, *sig);
    });
    if (!signedByUs) return ReleaseVerdict::Unsigned;
    SignedRelease parsed = parseRelease(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    // A release is still good in the very second it expires; it counts as expired from the next
    // one on.
    if (parsed.expires && *parsed.expires < now) return ReleaseVerdict::Expired;
    release = std::move(parsed);
    return ReleaseVerdict::Trusted;
}

std::wstring payloadReleasePath(std::wstring_view virtualPath) { return L"element/" + payloadFileName(virtualPath); }

// Without a release no entry is looked up, and the other methods do nothing while `file_` is null.
// With one, a path it does not list is refused here, before any byte arrives. `file_` points into
// the release, which must therefore outlive this object.
SignedBody::SignedBody(const SignedRelease* release, std::wstring path) : path_(std::move(path)) {
    if (release == nullptr) return;
    file_ = release->find(path_);
    if (file_ == nullptr) throwRefused(toUtf8(path_) + " is not listed in the signed release");
    hash_.emplace();
}

void SignedBody::continueAt(std::uint64_t from) {
    if (file_ == nullptr) return;
    // The running hash has taken exactly `received_` bytes, so a transfer can go on only from
    // there; a gap or an overlap would spoil the digest.
    if (from != received_) throwRefused(toUtf8(path_) + ": cannot continue at byte " + std::to_string(from));
    from_ = from;
}

void SignedBody::declared(std::uint64_t length) {
    // `length` is what is still to come, not the whole file: with 100 bytes signed and a start at
    // 40, only 60 is accepted. Testing `length` alone first keeps the sum from wrapping round for
    // a huge announced value.
    if (file_ != nullptr && (length > file_->size || from_ + length != file_->size))
        throwRefused(toUtf8(path_) + ": the server announces " + std::to_string(length) +
                            " bytes, the signed release " + std::to_string(file_->size - from_));
}

void SignedBody::piece(const std::uint8_t* data, std::size_t size) {
    if (file_ == nullptr) return;
    // `received_` never passes the signed size, so the subtraction cannot go below zero, while
    // adding `size` to it could overflow. A piece too long is refused before it is counted or
    // hashed.
    if (size > file_->size - received_)
        throwRefused(toUtf8(path_) + ": the body is longer than the " + std::to_string(file_->size) +
                            " bytes of the signed release");
    received_ += size;
    platform::sha256Update(*hash_, data, size);
}

// To be called once, after the last piece: a body that is too short or has the wrong content shows
// only here, since `piece` refuses just what is too long.
void SignedBody::finish() {
    if (file_ == nullptr) return;
    if (received_ != file_->size)
        throwRefused(toUtf8(path_) + ": " + std::to_string(received_) + " bytes came, the signed release has " +
                            std::to_string(file_->size));
    if (platform::sha256Finish(*hash_) != file_->sha256)
        throwRefused(toUtf8(path_) + " does not match the signed release (SHA-256)");
}

// The sink returned keeps `this`, so this object must stay in place until the transfer ends. The
// checks run before the inner sink is called, but it still receives bytes whose digest is not yet
// confirmed; they count as verified once finish has returned. The sink does not call finish
// itself.
BodySink SignedBody::guard(BodySink inner) {
    if (file_ == nullptr) return inner;
    BodySink sink;
    sink.declared = [this, declaredNext = std::move(inner.declared)](std::uint64_t length) {
        declared(length);
        declaredNext(length);
    };
    sink.piece = [this, pieceNext = std::move(inner.piece)](const std::uint8_t* data, std::size_t size) {
        piece(data, size);
        pieceNext(data, size);
    };
    return sink;
}

Bytes getMirrorFile(platform::HttpSession& session, const std::wstring& baseUrl, const std::wstring& relative,
                    const CancelFlag* cancel, const SignedRelease* release, bool noCache, std::uint32_t* status) {
    const std::wstring url = joinUrl(baseUrl, relative);
    if (release == nullptr)
        return getUrl(session, noCache ? noCacheUrl(url) : url, cancel, status);
    // Raises for an unlisted path before any request. The check goes by the relative path, so the
    // changed URL of a request past the cache does not matter to it.
    SignedBody check(release, relative);
    Bytes body;
    // The signed size is the one length to trust: neither a declared length
    // nor the body can take more.
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(check.signedSize(), kSmallBodyCap)));
    BodySink sink;
    sink.piece = [&body](const std::uint8_t* data, std::size_t size) {
        // The body never exceeds the cap, so the subtraction cannot wrap; this limit holds even
        // where the signed size is larger.
        if (size > kSmallBodyCap - body.size()) throwRefused("HTTP response too large");
        body.insert(body.end(), data, data + size);
    };
    getUrlStreaming(session, noCache ? noCacheUrl(url) : url, cancel, status, check.guard(std::move(sink)));
    // Must come before the return: until then the body's length and digest have not been
    // confirmed.
    check.finish();
    return body;
}
