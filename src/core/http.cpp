#include "core/http.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/error.h"
#include "platform/error.h"
#include "platform/clock.h"
#include "platform/crypto.h"

namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr std::uint64_t kReserveCap = 134217728;
std::atomic<std::uint64_t> bytesReceived{0};

constexpr const wchar_t* kNoCacheHeaders = L"Cache-Control: no-cache\r\nPragma: no-cache\r\n";

// Like an unsigned decimal conversion: leading blanks, digits, stop at the
// first other character. Empty when there are no digits.
bool parseContentLength(const std::string& text, std::uint64_t* length) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    std::uint64_t value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        value = value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : value * 10 + digit;
        any = true;
    }
    if (any) *length = value;
    return any;
}

}  // namespace

std::uint64_t httpBytesReceived() { return bytesReceived.load(std::memory_order_relaxed); }

platform::HttpSession openHttpSession() { return openHttpSession(platform::HttpTimeouts{}); }

platform::HttpSession openHttpSession(const platform::HttpTimeouts& timeouts) {
    platform::HttpSession session = platform::openSession(kHttpUserAgent, timeouts);
    if (!session.isOpen()) throwWin32Error("WinHttpOpen");
    return session;
}

void getUrlStreaming(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel,
                     std::uint32_t* status, const BodySink& sink, const SlowTransferRule& rule) {
    throwIfCancelled(cancel);
    platform::HttpRequest request;
    if (const char* failed = platform::beginRequest(session, url, kNoCacheHeaders, request)) throwWin32Error(failed);
    throwIfCancelled(cancel);

    std::uint32_t code = 0;
    if (!platform::queryStatus(request, &code)) throwWin32Error("WinHttpQueryHeaders(status)");
    if (status != nullptr) *status = code;
    if (code < 200 || code > 299) throw LauncherError("HTTP status " + std::to_string(code));

    std::string lengthText;
    std::uint64_t length = 0;
    const bool lengthKnown = platform::queryContentLength(request, &lengthText) && parseContentLength(lengthText, &length);
    if (lengthKnown) sink.declared(length);

    // One piece buffer for the whole body: cleared, never grown past a read.
    Bytes piece;
    try {
        piece.reserve(kReadChunk);
    } catch (const std::bad_alloc&) {
        throw LauncherError("HTTP response too large");
    }
    const bool slowRuleApplies = lengthKnown && length >= rule.minDeclaredLength;
    std::uint64_t received = 0;
    std::uint64_t windowStart = platform::monotonicMs();
    std::uint64_t windowStartBytes = 0;
    for (;;) {
        throwIfCancelled(cancel);
        piece.clear();
        std::size_t got = 0;
        bool read = false;
        try {
            read = platform::readData(request, piece, kReadChunk, &got);
        } catch (const std::bad_alloc&) {
            throw LauncherError("HTTP response too large");
        } catch (const std::length_error&) {
            throw LauncherError("HTTP response too large");
        }
        if (!read) throwWin32Error("WinHttpReadData");
        bytesReceived.fetch_add(got, std::memory_order_relaxed);
        if (got == 0) {
            if (lengthKnown && received != length) {
                throw LauncherError("HTTP response truncated (expected " + std::to_string(length) + ", received " +
                                    std::to_string(received) + ")");
            }
            return;
        }
        if (got > std::numeric_limits<std::uint64_t>::max() - received) throw LauncherError("HTTP response too large");
        received += got;
        sink.piece(piece.data(), got);
        const std::uint64_t now = platform::monotonicMs();
        if (slowRuleApplies && received < length && now - windowStart >= rule.windowMs) {
            const std::uint64_t progress = received - windowStartBytes;
            if (progress < rule.minProgress) {
                throw LauncherError("HTTP transfer too slow (" + std::to_string(progress) + " bytes in 15 seconds)");
            }
            windowStart = now;
            windowStartBytes = received;
        }
    }
}

Bytes getUrl(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel, std::uint32_t* status,
             std::uint64_t cap) {
    return getUrl(session, url, cancel, status, cap, SlowTransferRule{});
}

Bytes getUrl(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel, std::uint32_t* status,
             std::uint64_t cap, const SlowTransferRule& rule) {
    Bytes body;
    // Memory running out, in the reservation or while the body grows, ends
    // the download with the same text as a body past the cap.
    const auto tooLarge = [](auto&& step) {
        try {
            return step();
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        throw LauncherError("HTTP response too large");
    };
    std::uint64_t length = 0;
    BodySink sink;
    sink.declared = [&](std::uint64_t declared) {
        length = declared;
        // A declared length past the cap is refused only when the body
        // really grows past it: the truncation rule names a lying length.
        tooLarge([&] {
            platform::reserveBody(body, static_cast<std::size_t>(std::min({declared, cap, kReserveCap})));
            return true;
        });
    };
    sink.piece = [&](const std::uint8_t* data, std::size_t size) {
        if (size > cap - body.size()) throw LauncherError("HTTP response too large");
        tooLarge([&] {
            if (body.capacity() - body.size() < size) {
                // Past the up-front reservation, grow by doubling but never
                // past the declared length, so a long body is not copied
                // twice more.
                std::uint64_t wanted = std::max<std::uint64_t>(2 * body.capacity(), body.size() + size);
                if (length >= body.size() + size) wanted = std::min(wanted, length);
                platform::reserveBody(body, static_cast<std::size_t>(std::min(wanted, cap)));
            }
            body.insert(body.end(), data, data + size);
            return true;
        });
    };
    getUrlStreaming(session, url, cancel, status, sink, rule);
    return body;
}

std::wstring withCacheBuster(const std::wstring& url, const std::wstring& token) {
    std::wstring result = url.substr(0, url.find(L'#'));
    if (result.find(L'?') != std::wstring::npos) {
        if (result.back() != L'?' && result.back() != L'&') result += L'&';
    } else {
        result += L'?';
    }
    return result + L"_vornela_nc=" + token;
}

std::wstring noCacheUrl(const std::wstring& url) {
    platform::Guid guid{};
    try {
        guid = platform::newGuid();
    } catch (const LauncherError&) {
        throw LauncherError("cannot create HTTP cache-busting token");
    }
    wchar_t token[40];
    std::swprintf(token, 40, L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.data1, guid.data2, guid.data3,
                  guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6],
                  guid.data4[7]);
    return withCacheBuster(url, token);
}

Bytes getUrlNoCache(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel,
                    std::uint64_t cap) {
    throwIfCancelled(cancel);
    return getUrl(session, noCacheUrl(url), cancel, nullptr, cap);
}
