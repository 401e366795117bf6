#pragma once
// The community's release key and the signed release of a mirror: the key
// pair made once and kept off the mirrors, and, after each publication,
// vornela-release.txt and vornela-release.sig written over the mirror as it
// stands.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "client_scan.h"
#include "core/release.h"

// A new key pair in two new files: the secret readable by its owner only.
// Refuses (LauncherError, nothing written) when either file exists.
void writeReleaseKeyPair(const std::wstring& secretFile, const std::wstring& publicFile);

// The key pair of a secret key file; raises when the file is not one, or
// when it lies inside `mirrorDir`, from where a sync would publish it.
platform::P256KeyPair readSecretKey(const std::wstring& secretFile, const std::wstring& mirrorDir = {});

// The size and SHA-256 of one file, read a megabyte at a time: payloads of
// several gigabytes are signed and audited too. Raises "cannot open ...".
SignedFile describeFile(const std::filesystem::path& path);

// The release of the mirror as it is now: the versions of its version.ini,
// and every file a launcher fetches (version.ini, md5files.list, each
// update<N>.list, the launcher file it names, everything below element/),
// by size and SHA-256. Raises when the mirror has no version.ini, or names
// a launcher file that is not in it. `progress` hears of each file before
// it is hashed.
SignedRelease describeMirror(const std::wstring& mirrorDir, std::optional<std::int64_t> expires,
                             const FileProgressSink& progress = {});

// Writes the mirror's release and then its signature (each as
// writeOutputFile writes); `expiresIn` counts seconds from now. Returns the
// release written.
SignedRelease signMirror(const std::wstring& mirrorDir, const platform::P256KeyPair& key,
                         std::optional<std::int64_t> expiresIn, const FileProgressSink& progress = {});

// Raises what signMirror would raise for the names it writes (a symbolic
// link or a folder there), so that a publication that could not be signed
// is refused before it starts.
void checkReleaseTargets(const std::wstring& mirrorDir);
