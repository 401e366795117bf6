#pragma once
// version.ini, the manifest each update server publishes: the client version
// it offers and the newest launcher.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/cancel.h"
#include "core/ini_text.h"
#include "core/release.h"
#include "core/update_server.h"
#include "platform/http.h"

// A value: copied into the controller's state and moved into workers.
struct ServerManifest {
    std::int32_t version = 0;
    std::int32_t launcherVersion = 0;
    std::wstring launcherFile;
    std::wstring launcherMd5;  // ASCII upper case
    std::wstring protectKey, oldProtectKey;
    std::vector<UpdateServer> servers;  // carried along; the launcher uses launcher.ini's
    // What vouches for this version.ini and every other file of the mirror,
    // in a build with release keys; null in one without.
    std::shared_ptr<const SignedRelease> release;
};

// FF FE starts UTF-16LE (an odd last byte is dropped); anything else is
// UTF-8 with invalid sequences replaced. A UTF-8 byte-order mark stays as
// U+FEFF for parseIniText to drop. Never fails.
std::wstring decodeManifestText(const Bytes& body);

// Each field from the first of its keys that is present, even when empty.
ServerManifest manifestFromIni(const IniMap& map);

ServerManifest parseServerManifest(const Bytes& body);

// The URL of the launcher executable the manifest names: an absolute http(s)
// URL as it is, else a path below the server's base URL. Raises LauncherError
// "LauncherFile is empty" or "unsafe LauncherFile path" before any request.
std::wstring launcherFileUrl(const std::wstring& baseUrl, const std::wstring& launcherFile);
// The same file's path below the base URL, as a release lists it; nothing
// for an absolute URL. Raises as launcherFileUrl.
std::optional<std::wstring> launcherFilePath(const std::wstring& launcherFile);

// The server's version.ini, always past any cache, checked against
// `release` when given (the manifest does not keep it). Download failures
// raise the HTTP client's errors unchanged.
ServerManifest fetchServerManifest(platform::HttpSession& session, const UpdateServer& server,
                                   const CancelFlag* cancel, const SignedRelease* release = nullptr);

// The launcher executable the manifest names, from this server unless it is
// an absolute URL, which a release never lists.
Bytes fetchLauncherFile(platform::HttpSession& session, const UpdateServer& server, const std::wstring& launcherFile,
                        const CancelFlag* cancel, const SignedRelease* release = nullptr);
