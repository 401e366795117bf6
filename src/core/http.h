#pragma once
// HTTP GET with the launcher's rules: only 2xx is a body, a declared length
// must be met exactly, a large download that stalls is given up so the caller
// can try another server, and a set cancel flag is noticed between reads.
// Every failure raises LauncherError; no partial body is ever returned.

#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "core/cancel.h"
#include "platform/http.h"

inline constexpr const wchar_t* kHttpUserAgent = L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) VornelaLauncher/1.2";

// When a transfer counts as stalled. Only tests use other values than these.
struct SlowTransferRule {
    std::uint64_t minDeclaredLength = 1048576;
    std::uint64_t windowMs = 15000;
    std::uint64_t minProgress = 65536;
};

// Raises "WinHttpOpen (Win32=...)" when no session can be opened.
platform::HttpSession openHttpSession();
platform::HttpSession openHttpSession(const platform::HttpTimeouts& timeouts);

// The status, when `status` is given, is stored as soon as it is known, also
// when it is then refused.
Bytes getUrl(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel,
             std::uint32_t* status = nullptr);
Bytes getUrl(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel, std::uint32_t* status,
             const SlowTransferRule& rule);

// getUrl on the URL with its fragment dropped and a fresh "_vornela_nc=" token
// added, so no cache between us and the server answers.
Bytes getUrlNoCache(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel);

// Body bytes received by every download of this process so far, for a
// front end's speed display.
std::uint64_t httpBytesReceived();

// The URL getUrlNoCache requests, for the given 36-character token.
std::wstring withCacheBuster(const std::wstring& url, const std::wstring& token);
