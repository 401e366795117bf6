#pragma once
// HTTP GET with the launcher's rules: only 2xx is a body, a declared length
// must be met exactly, a large download that stalls is given up so the caller
// can try another server, and a set cancel flag is noticed between reads.
// Every failure raises LauncherError; no partial body is ever returned.

#include <cstdint>
#include <functional>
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

// Where a streamed body goes. `declared` hears the Content-Length before the
// first piece, when the server gave one; `piece` gets the body in the pieces
// it arrives in (at most 64 KiB, never empty), valid only during the call.
// Either may raise to end the download with its error.
struct BodySink {
    std::function<void(std::uint64_t length)> declared = [](std::uint64_t) {};
    std::function<void(const std::uint8_t* data, std::size_t size)> piece;
};

// The body handed to `sink` as it arrives, under every rule of getUrl: a
// failure raised after some pieces were delivered means the body is not
// valid, so the sink must be ready to discard what it kept. The status,
// when `status` is given, is stored as soon as it is known, also when it is
// then refused.
void getUrlStreaming(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel,
                     std::uint32_t* status, const BodySink& sink, const SlowTransferRule& rule = {});

// The longest body the in-memory forms hold for the small files of the
// protocol (version.ini, the lists, the launcher, guild icons): a server
// that sends an endless body is refused with "HTTP response too large".
inline constexpr std::uint64_t kSmallBodyCap = 67108864;
inline constexpr std::uint64_t kNoBodyCap = ~std::uint64_t{0};

// The whole body in memory; more than `cap` bytes raise "HTTP response too
// large".
Bytes getUrl(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel,
             std::uint32_t* status = nullptr, std::uint64_t cap = kSmallBodyCap);
Bytes getUrl(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel, std::uint32_t* status,
             std::uint64_t cap, const SlowTransferRule& rule);
inline Bytes getUrl(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel,
                    std::uint32_t* status, const SlowTransferRule& rule) {
    return getUrl(session, url, cancel, status, kSmallBodyCap, rule);
}

// getUrl on the URL with its fragment dropped and a fresh "_vornela_nc=" token
// added, so no cache between us and the server answers.
Bytes getUrlNoCache(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel,
                    std::uint64_t cap = kSmallBodyCap);
// The URL getUrlNoCache requests, with a fresh token. Raises "cannot create
// HTTP cache-busting token".
std::wstring noCacheUrl(const std::wstring& url);

// Body bytes received by every download of this process so far, for a
// front end's speed display.
std::uint64_t httpBytesReceived();

// The URL getUrlNoCache requests, for the given 36-character token.
std::wstring withCacheBuster(const std::wstring& url, const std::wstring& token);
