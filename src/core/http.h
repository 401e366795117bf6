#pragma once
// HTTP GET with the launcher's rules: only 2xx is a body, a declared length
// must be met exactly, a large download that stalls is given up so the caller
// can try another server, and a set cancel flag is noticed between reads.
// Every failure raises LauncherError; no partial body is ever returned.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/cancel.h"
#include "core/error.h"
#include "platform/http.h"

inline constexpr const wchar_t* kHttpUserAgent = L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) VornelaLauncher/1.2";

#ifndef VORNELA_SLOW_FLOOR_BYTES_PER_SECOND
#define VORNELA_SLOW_FLOOR_BYTES_PER_SECOND 16384
#endif
#ifndef VORNELA_SLOW_FLOOR_SECONDS
#define VORNELA_SLOW_FLOOR_SECONDS 20
#endif

// When a transfer counts as stalled. Only tests use other values than these.
struct SlowTransferRule {
    // A body that declares at least minDeclaredLength bytes must bring
    // minProgress bytes in every windowMs.
    std::uint64_t minDeclaredLength = 1048576;
    std::uint64_t windowMs = 15000;
    std::uint64_t minProgress = 65536;
    // The speed below which a caller that can ask another server for the
    // rest (HttpGet::leaveBelowFloor) is told to: any body, whatever its
    // length, averaging under floorBytesPerSecond over a floorWindowMs (the
    // build's VORNELA_SLOW_FLOOR_* values). It never ends a transfer on its
    // own: a slow line is no reason to fail. Zero turns it off.
    std::uint64_t floorBytesPerSecond = VORNELA_SLOW_FLOOR_BYTES_PER_SECOND;
    std::uint64_t floorWindowMs = VORNELA_SLOW_FLOOR_SECONDS * 1000ull;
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

// How one request went, for the caller's choice of what to try next. Filled
// as far as the request got, also when it raised.
struct HttpExchange {
    std::uint32_t status = 0;  // the response's status; 0 when none came
    // What a 503 or 429 asked for in Retry-After (delta-seconds, or an HTTP
    // date counted from now), in seconds; nothing when it did not say.
    std::optional<std::uint32_t> retryAfterSeconds;
    // The server could not be reached or did not answer in time: its name
    // did not resolve (12007), nothing accepted the connection (12029), or
    // the response or a piece of its body did not come within the receive
    // time-out (12002, or 10060 from Wine's WinHTTP). Not set for a slow
    // transfer cut by the rule.
    bool unreachable = false;
    // A request from `from` > 0 was answered 206 from that byte: the body
    // continues what came before. False after a 200: it starts at byte 0.
    bool resumed = false;
    std::uint64_t received = 0;  // body bytes handed to the sink
    // Ended below the speed floor (HttpGet::leaveBelowFloor), having
    // averaged `floorRate` bytes a second over its last window: the caller
    // may go on with the rest elsewhere.
    bool belowFloor = false;
    std::uint64_t floorRate = 0;
};

struct HttpGet {
    // Above 0: only the bytes from here on ("Range: bytes=<from>-"). A 206
    // must say "Content-Range: bytes <from>-..." or the request fails with
    // "HTTP range mismatch"; a 200 is the whole body from byte 0.
    std::uint64_t from = 0;
    SlowTransferRule rule;
    // The transfer ends with "HTTP transfer too slow (N bytes in S seconds)"
    // and `belowFloor` set when it falls under the rule's floor. Only for a
    // caller that keeps the bytes and has another server to ask.
    bool leaveBelowFloor = false;
};

// getUrlStreaming with a range and the exchange reported. For a 206 the
// sink's `declared` hears the length of the rest (what this response
// carries), for a 200 the whole length; the length rules apply to what this
// response carries.
void getUrlStreaming(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel,
                     const BodySink& sink, const HttpGet& get, HttpExchange& exchange);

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

// Whether `detail` is that of an error a request above raised, whose target
// is then the URL requested (without getUrlNoCache's token).
bool isRequestFailure(const ErrorDetail& detail);

// Body bytes received by every download of this process so far, for a
// front end's speed display.
std::uint64_t httpBytesReceived();

// The requests of this process under way at one moment, for a front end's
// progress display (update lists give no sizes: each body's Content-Length
// is all there is). A request counts from before it is sent until its call
// returns or raises; several run at once with parallel transfers.
struct HttpTransfers {
    std::uint32_t running = 0;  // requests under way, answered or not
    std::uint32_t sized = 0;    // of them, those whose body length is known
    // Over the sized ones, from byte 0 of the file for a resumed body (a 206
    // from byte N counts N bytes as come): their lengths, their bytes so far,
    // and the sum of each one's share come so far (0 to 1 each).
    std::uint64_t sizedBytes = 0;
    std::uint64_t sizedReceived = 0;
    double sizedShare = 0;
    std::uint64_t unsizedReceived = 0;  // bytes so far of the others
    // Requests so far whose body came whole, and whether the request that
    // ended last was one of them (false before any ended).
    std::uint64_t wholeBodies = 0;
    bool lastEndedWhole = false;
};
// One consistent picture, taken under the lock the transfers update it
// under. Any thread.
HttpTransfers httpTransfers();

// The URL getUrlNoCache requests, for the given 36-character token.
std::wstring withCacheBuster(const std::wstring& url, const std::wstring& token);
