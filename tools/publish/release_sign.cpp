/*
 * Creates a P-256 key pair and signs a mirror by hashing its files into one text and signing that
 * text's digest. signMirror drives the work: describeMirror collects names from version.ini and
 * from the tree and has describeFile hash each one, then the formatted release is signed and both
 * results are written. The key reaches signMirror as a parameter, and readSecretKey can load it,
 * given the mirror's folder to compare places with. Nothing is shared between calls except the
 * files on disk, so the mirror should stay unchanged while it is being described.
 */
#include "release_sign.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/manifest.h"
#include "core/text.h"
#include "output_file.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"

namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path& path) { return toUtf8(platform::widePath(path)); }

// Written once into a name that must not exist yet.
void writeNewFile(const std::wstring& path, const std::string& text, bool ownerOnly) {
    // CreateNew makes the test for an existing file and its creation one step, so a file that
    // appears after writeReleaseKeyPair's own check still ends in an error instead of being
    // overwritten.
    platform::FileOpen how;
    how.access = platform::FileAccess::Write;
    how.share = platform::kShareNone;
    how.create = platform::FileCreate::CreateNew;
    how.ownerOnly = ownerOnly;
    platform::File file = platform::openFile(path, how);
    if (!file.isOpen()) {
        if (platform::lastError() == platform::kErrorFileExists)
            throw LauncherError(toUtf8(path) + " exists already: a key is never overwritten");
        throwWin32Error("cannot create " + toUtf8(path));
    }
    if (!platform::writeAll(file, text.data(), text.size()) || !platform::flushFile(file)) {
        // The code is saved first because closing and deleting may replace the last error. The
        // file is closed before the delete because it was opened without sharing, which on Windows
        // blocks deletion while the handle is open.
        const std::uint32_t code = platform::lastError();
        file = platform::File();
        platform::deleteFile(path);
        platform::setLastError(code);
        throwWin32Error("cannot write " + toUtf8(path));
    }
}

// Joins the components with "/" on every platform, so names in the release do not depend on the
// separator: element\a\b below the root becomes element/a/b.
std::wstring relativeName(const fs::path& path, const fs::path& root) {
    std::wstring name;
    for (const fs::path& part : path.lexically_relative(root)) {
        if (!name.empty()) name += L'/';
        name += platform::widePath(part);
    }
    return name;
}

}  // namespace

// The size is summed from the bytes that were hashed, not asked of the file system, so size and
// digest describe the same content. An empty file ends the loop at its first read.
SignedFile describeFile(const fs::path& path) {
    const std::wstring name = platform::widePath(path);
    platform::FileOpen how;
    how.hints = platform::kHintSequential;
    platform::File file = platform::openFile(name, how);
    if (!file.isOpen()) throwWin32Error("cannot open " + toUtf8(name));
    platform::Sha256Context ctx;
    Bytes buffer(1u << 20);
    SignedFile signedFile;
    for (;;) {
        std::size_t got = 0;
        if (!platform::readNext(file, buffer.data(), buffer.size(), &got)) throwWin32Error("cannot read " + toUtf8(name));
        if (got == 0) break;
        platform::sha256Update(ctx, buffer.data(), got);
        signedFile.size += got;
    }
    signedFile.sha256 = platform::sha256Finish(ctx);
    return signedFile;
}

void writeReleaseKeyPair(const std::wstring& secretFile, const std::wstring& publicFile) {
    // Not through a link either, even one that points nowhere yet: a key
    // file is new, whatever stands at its name.
    for (const std::wstring& path : {secretFile, publicFile}) {
        if (platform::nodeKindOrThrow(path, "status") != platform::NodeKind::Missing)
            throw LauncherError(toUtf8(path) + " exists already: a key is never overwritten");
    }
    // Reached only once both names were found free, so a refusal leaves neither file behind.
    const platform::P256KeyPair pair = platform::p256Generate();
    writeNewFile(secretFile, formatSecretKey(pair), true);
    try {
        writeNewFile(publicFile, formatPublicKey(pair.publicKey), false);
    } catch (...) {
        // Half a pair is no key: the secret goes too.
        platform::deleteFile(secretFile);
        // The caller sees the original error. This path also covers one name given for both files:
        // the second creation fails and the first file is removed.
        throw;
    }
}

platform::P256KeyPair readSecretKey(const std::wstring& secretFile, const std::wstring& mirrorDir) {
    if (!mirrorDir.empty()) {
        // Both paths are resolved through links and ".." as far as they exist, so the comparison
        // is between real places and not spellings.
        const fs::path secret = fs::weakly_canonical(platform::fsPath(secretFile));
        const fs::path mirror = fs::weakly_canonical(platform::fsPath(mirrorDir));
        // Compares whole components, not characters: for the mirror /srv/m, the key /srv/m/k/key
        // is refused, while /srv/m2/key differs at the second name and passes. The four-iterator
        // form stops cleanly when the key's path is the shorter one.
        const auto [mirrorEnd, secretAt] = std::mismatch(mirror.begin(), mirror.end(), secret.begin(), secret.end());
        if (mirrorEnd == mirror.end())
            throw LauncherError("the secret key " + utf8(secret) +
                                " lies inside the mirror, which would publish it: keep it elsewhere");
    }
    const Bytes content = readWholeFile(secretFile);
    const std::string text(content.begin(), content.end());
    const std::optional<platform::P256KeyPair> pair = parseSecretKey(text);
    if (!pair) {
        // The text is parsed again as a public key only to choose the message, since mixing up the
        // two files is an easy slip.
        throw LauncherError(toUtf8(secretFile) + (parsePublicKey(text) ? " is a public key: signing needs the secret one"
                                                                       : " is not a secret key of vornela-publish keygen"));
    }
    return *pair;
}

SignedRelease describeMirror(const std::wstring& mirrorDir, std::optional<std::int64_t> expires,
                             const FileProgressSink& progress) {
    const fs::path mirror = platform::fsPath(mirrorDir);
    const fs::path ini = mirror / "version.ini";
    if (platform::pathKindOrThrow(platform::widePath(ini), "status") != platform::PathKind::File)
        throw LauncherError("the mirror " + utf8(mirror) + " has no version.ini to sign: publish a version first");
    const ServerManifest manifest = parseServerManifest(readWholeFile(platform::widePath(ini)));

    SignedRelease release;
    release.clientVersion = manifest.version;
    release.launcherVersion = manifest.launcherVersion;
    release.expires = expires;
    std::vector<std::pair<std::wstring, fs::path>> files = {{L"version.ini", ini}};  // name in the release, file
    // A missing list is skipped, not an error: at version 3 without update2.list, only
    // update1.list and update3.list are collected. Version 0 collects none.
    for (std::int32_t n = 1; n <= manifest.version; ++n) {
        const std::wstring name = L"update" + decimal(n) + L".list";
        const fs::path list = mirror / platform::fsPath(name);
        if (platform::pathKindOrThrow(platform::widePath(list), "status") == platform::PathKind::File)
            files.emplace_back(name, list);
    }
    if (platform::pathKindOrThrow(platform::widePath(mirror / "md5files.list"), "status") == platform::PathKind::File)
        files.emplace_back(L"md5files.list", mirror / "md5files.list");
    if (!manifest.launcherFile.empty()) {
        // An empty result means the launcher's location has no path within the mirror, so there
        // would be no local file to hash.
        const std::optional<std::wstring> path = launcherFilePath(manifest.launcherFile);
        if (!path)
            throw LauncherError("version.ini offers the launcher at " + toUtf8(manifest.launcherFile) +
                                ", outside the mirror: a signed release covers only the mirror's own files");
        const fs::path file = mirror / platform::fsPath(*path);
        if (platform::pathKindOrThrow(platform::widePath(file), "status") != platform::PathKind::File)
            throw LauncherError("version.ini offers the launcher " + toUtf8(*path) + ", which the mirror does not hold");
        files.emplace_back(*path, file);
    }
    const fs::path element = mirror / "element";
    std::error_code ec;
    if (fs::is_directory(element, ec)) {
        for (fs::recursive_directory_iterator it(element), end; it != end; ++it) {
            if (it->is_regular_file()) files.emplace_back(relativeName(it->path(), mirror), it->path());
        }
    }
    // Sizes first, for the progress of a mirror of many gigabytes.
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    // emplace_back returns the stored element, so one expression records the size and adds it to
    // the total. sizes keeps the order of files, which the next loop relies on for its shared
    // index.
    for (const auto& [name, file] : files)
        total += sizes.emplace_back(platform::fileSizeOrThrow(platform::widePath(file)));
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Reports the bytes finished before this file: sizes 10 and 30 give 0 of 40, then 10 of
        // 40.
        if (progress) progress(done, total, files[i].first, sizes[i]);
        done += sizes[i];
        // Entries are keyed by name, so a launcher below element/, collected twice under the same
        // name, still ends as one entry.
        release.files[files[i].first] = describeFile(files[i].second);
    }
    return release;
}

SignedRelease signMirror(const std::wstring& mirrorDir, const platform::P256KeyPair& key,
                         std::optional<std::int64_t> expiresIn, const FileProgressSink& progress) {
    std::optional<std::int64_t> expires;
    // Turns a duration into an absolute Unix time; without one, the release gets no expiry.
    if (expiresIn) expires = platform::unixTimeSeconds() + *expiresIn;
    const SignedRelease release = describeMirror(mirrorDir, expires, progress);
    // Formatted once: the same bytes are hashed, signed and written, since any difference between
    // them would make the signature fail.
    const std::string text = formatRelease(release);
    platform::Sha256Context ctx;
    platform::sha256Update(ctx, text.data(), text.size());
    const platform::P256Signature signature = platform::p256Sign(key, platform::sha256Finish(ctx));
    const std::string line = formatReleaseSignature(key.publicKey, signature);

    // Both names are checked before either is written, so a link at the signature's name cannot
    // leave a new release beside an old signature.
    checkReleaseTargets(mirrorDir);
    const fs::path mirror = platform::fsPath(mirrorDir);
    for (const auto& [name, content] : {std::pair{kReleaseFileName, text}, std::pair{kReleaseSignatureName, line}})
        writeOutputFile(platform::widePath(mirror / platform::fsPath(name)), Bytes(content.begin(), content.end()));
    return release;
}

void checkReleaseTargets(const std::wstring& mirrorDir) {
    const fs::path mirror = platform::fsPath(mirrorDir);
    for (const std::wstring name : {kReleaseFileName, kReleaseSignatureName})
        checkOutputPath(platform::widePath(mirror / platform::fsPath(name)));
}
