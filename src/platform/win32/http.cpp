// HTTP over WinHTTP, synchronous. WinHTTP pools connections per session, so
// closing the connection handle after each request still keeps the socket
// alive for the next one.

#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <string>
#include <vector>

namespace platform {

namespace {

struct Handle {
    HINTERNET h = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET handle) : h(handle) {}
    Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h = o.h;
            o.h = nullptr;
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h != nullptr) {
            const DWORD saved = GetLastError();  // the failure being reported must survive
            WinHttpCloseHandle(h);
            SetLastError(saved);
        }
        h = nullptr;
    }
};

constexpr DWORD kHostChars = 512;
constexpr DWORD kPathChars = 8192;

}  // namespace

struct HttpSession::Impl {
    Handle session;
};

// What one WinHttpReadData may deliver at most: the caller's reads are of
// this size too (core/http.cpp).
constexpr std::size_t kReadBuffer = 65536;

struct HttpRequest::Impl {
    Handle connection;
    Handle request;
    // Each read lands here and only what arrived is appended to the body, so
    // the body grows by what it receives, within its reservation, and is never
    // resized past it for a read that may bring fewer bytes.
    std::vector<std::uint8_t> buffer;
};

HttpSession::HttpSession() = default;
HttpSession::HttpSession(HttpSession&&) noexcept = default;
HttpSession& HttpSession::operator=(HttpSession&&) noexcept = default;
HttpSession::~HttpSession() = default;
HttpRequest::HttpRequest() = default;
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() {
    if (impl) {
        // The request before its connection, as WinHTTP expects.
        impl->request.reset();
        impl->connection.reset();
    }
}

HttpSession openSession(const std::wstring& userAgent, const HttpTimeouts& timeouts) {
    HttpSession session;
    HINTERNET h = WinHttpOpen(userAgent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    if (h == nullptr) return session;
    session.impl = std::make_unique<HttpSession::Impl>();
    session.impl->session = Handle(h);
    WinHttpSetTimeouts(h, timeouts.resolveMs, timeouts.connectMs, timeouts.sendMs, timeouts.receiveMs);
    return session;
}

const char* beginRequest(HttpSession& session, const std::wstring& url, const std::wstring& extraHeaders,
                         HttpRequest& request) {
    std::vector<wchar_t> host(kHostChars), path(kPathChars);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host.data();
    parts.dwHostNameLength = kHostChars;
    parts.lpszUrlPath = path.data();
    parts.dwUrlPathLength = kPathChars;
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);  // located in the URL, not copied
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return "WinHttpCrackUrl";

    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    request.impl = std::make_unique<HttpRequest::Impl>();
    HttpRequest::Impl& r = *request.impl;
    r.connection = Handle(WinHttpConnect(session.impl ? session.impl->session.h : nullptr, host.data(), parts.nPort, 0));
    if (r.connection.h == nullptr) return "WinHttpConnect";
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    r.request = Handle(WinHttpOpenRequest(r.connection.h, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (r.request.h == nullptr) return "WinHttpOpenRequest";
    if (!WinHttpSendRequest(r.request.h, extraHeaders.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return "WinHttpSendRequest";
    if (!WinHttpReceiveResponse(r.request.h, nullptr)) return "WinHttpReceiveResponse";
    return nullptr;
}

bool queryStatus(HttpRequest& request, std::uint32_t* status) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (!WinHttpQueryHeaders(request.impl->request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &value, &size, WINHTTP_NO_HEADER_INDEX))
        return false;
    *status = value;
    return true;
}

bool queryContentLength(HttpRequest& request, std::string* text) {
    wchar_t buffer[64] = {};
    DWORD size = sizeof(buffer);
    if (!WinHttpQueryHeaders(request.impl->request.h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                             buffer, &size, WINHTTP_NO_HEADER_INDEX))
        return false;
    text->clear();
    for (DWORD i = 0; i < size / sizeof(wchar_t) && buffer[i] != 0; ++i)
        text->push_back(buffer[i] < 128 ? static_cast<char>(buffer[i]) : '?');
    return true;
}

bool queryHeader(HttpRequest& request, const char* name, std::string* value) {
    std::wstring wideName;
    for (const char* c = name; *c != 0; ++c) wideName.push_back(static_cast<unsigned char>(*c));
    // 255 characters and the terminating null; a longer value fails with
    // ERROR_INSUFFICIENT_BUFFER.
    wchar_t buffer[256] = {};
    DWORD size = sizeof(buffer);
    if (!WinHttpQueryHeaders(request.impl->request.h, WINHTTP_QUERY_CUSTOM, wideName.c_str(), buffer, &size,
                             WINHTTP_NO_HEADER_INDEX))
        return false;
    std::size_t length = size / sizeof(wchar_t);
    std::size_t start = 0;
    while (start < length && (buffer[start] == L' ' || buffer[start] == L'\t')) ++start;
    while (length > start && (buffer[length - 1] == L' ' || buffer[length - 1] == L'\t')) --length;
    value->clear();
    for (std::size_t i = start; i < length; ++i) value->push_back(buffer[i] < 128 ? static_cast<char>(buffer[i]) : '?');
    return true;
}

bool readData(HttpRequest& request, std::vector<std::uint8_t>& body, std::size_t limit, std::size_t* got) {
    *got = 0;
    std::vector<std::uint8_t>& buffer = request.impl->buffer;
    if (buffer.empty()) buffer.resize(kReadBuffer);
    if (limit == 0) return true;
    // WinHttpReadData may wait until it has filled all it was asked for (Wine's
    // does); asking for no more than has arrived hands each piece over as it
    // comes, so that the caller's speed rules and cancel flag see the pace.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.impl->request.h, &available)) return false;
    if (available == 0) return true;  // the end of the body
    DWORD ask = static_cast<DWORD>(limit < kReadBuffer ? limit : kReadBuffer);
    if (available < ask) ask = available;
    DWORD read = 0;
    if (!WinHttpReadData(request.impl->request.h, buffer.data(), ask, &read)) return false;
    body.insert(body.end(), buffer.data(), buffer.data() + read);  // may raise std::bad_alloc
    *got = read;
    return true;
}

void reserveBody(std::vector<std::uint8_t>& body, std::size_t size) { body.reserve(size); }

}  // namespace platform
