#pragma once
// HTTP GET: one session, and per request the status, the Content-Length text
// and the body in chunks. The backend only moves bytes; the rules about
// statuses, lengths, slowness and cancellation are the caller's.
//
// Every failure is reported as the WinHTTP call it is (or corresponds to) and
// lastError() holds the WinHTTP error code, on every system, so that messages
// read the same everywhere: nothing listening on the port is
// "WinHttpSendRequest" with 12029.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum WinHttpCode : std::uint32_t {
    kWinHttpTimeout = 12002,
    kWinHttpInternalError = 12004,
    kWinHttpInvalidUrl = 12005,
    kWinHttpUnrecognizedScheme = 12006,
    kWinHttpNameNotResolved = 12007,
    kWinHttpCannotConnect = 12029,
    kWinHttpConnectionError = 12030,
    kWinHttpInvalidServerResponse = 12152,
    kWinHttpSecureFailure = 12175,
};

struct HttpTimeouts {
    int resolveMs = 10000;
    int connectMs = 10000;
    int sendMs = 15000;
    int receiveMs = 15000;  // longest wait for any byte of the response
};

// Move-only owner of a session. A session is used by one thread at a time;
// requests made through it one after another may share a kept-alive
// connection.
struct HttpSession {
    struct Impl;
    std::unique_ptr<Impl> impl;

    HttpSession();
    HttpSession(HttpSession&&) noexcept;
    HttpSession& operator=(HttpSession&&) noexcept;
    ~HttpSession();
    bool isOpen() const { return impl != nullptr; }
};

// Move-only owner of one request; closing it mid-body abandons the rest.
struct HttpRequest {
    struct Impl;
    std::unique_ptr<Impl> impl;

    HttpRequest();
    HttpRequest(HttpRequest&&) noexcept;
    HttpRequest& operator=(HttpRequest&&) noexcept;
    ~HttpRequest();
};

// Not open on failure (the failing call is "WinHttpOpen").
HttpSession openSession(const std::wstring& userAgent, const HttpTimeouts& timeouts);

// Splits the URL, connects, sends a GET with the extra header lines (each
// ended by CR LF) and waits for the final response's headers. Redirects are
// followed, but never from HTTPS to HTTP. On failure returns the name of the
// failing call ("WinHttpCrackUrl", "WinHttpConnect", "WinHttpOpenRequest",
// "WinHttpSendRequest", "WinHttpReceiveResponse") and sets lastError();
// returns nullptr on success.
const char* beginRequest(HttpSession& session, const std::wstring& url, const std::wstring& extraHeaders,
                         HttpRequest& request);

// The final response's status; false when it cannot be read.
bool queryStatus(HttpRequest& request, std::uint32_t* status);

// The raw Content-Length value as the server wrote it; false when the header
// is missing or longer than 63 characters.
bool queryContentLength(HttpRequest& request, std::string* text);

// The value of the final response's header `name` (ASCII, compared without
// regard to case) as the server wrote it, without the blanks around it;
// false when the header is missing or its value is longer than 255
// characters. The first one when the response repeats it.
bool queryHeader(HttpRequest& request, const char* name, std::string* value);

// Appends up to `limit` body bytes to `body`; *got == 0 at the end of the
// body. `body` grows by exactly the bytes that arrived, so a body within its
// reservation is never reallocated. A body that ends early (fewer bytes than
// its Content-Length declared) simply ends: the caller compares the lengths.
// A body without Content-Length that the connection ends before its own end
// (a chunked body without its last chunk) is a transport failure. False on a
// transport failure ("WinHttpReadData"), with lastError() set. Raises
// std::bad_alloc (or std::length_error) when `body` cannot grow; the
// transfer is then over and `body` as it was before the call.
bool readData(HttpRequest& request, std::vector<std::uint8_t>& body, std::size_t limit, std::size_t* got);

// Reserves room for a body of `size` bytes, backed by large pages where the
// system can do that cheaply, so that filling it costs fewer page faults.
// Raises std::bad_alloc (or std::length_error) when it cannot.
void reserveBody(std::vector<std::uint8_t>& body, std::size_t size);

}  // namespace platform
