// HTTP over libcurl, driven through a multi handle so that the caller pulls
// the body chunk by chunk as it would from WinHttpReadData. The session keeps
// one easy handle, so consecutive requests reuse the kept-alive connection.

#include "platform/http.h"

#include <curl/curl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/text.h"

namespace platform {

namespace {

// Empty when the text holds no valid code points to convert.
std::string utf8(const std::wstring& text) {
    std::string out;
    if (!wideToUtf8(text, out)) out.clear();
    return out;
}

constexpr std::size_t kMaxHost = 512;   // WinHttpCrackUrl's host buffer
constexpr std::size_t kMaxPath = 8192;  // and its URL path buffer
constexpr int kMaxRedirects = 10;

struct CrackedUrl {
    bool secure = false;
    std::string host;  // as written, brackets of an IPv6 literal kept
    std::string port;  // empty: the scheme's default
    std::string target;  // path, query and fragment, as written
};

bool asciiEqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// The split WinHttpCrackUrl makes, with its failures: an unknown scheme,
// no host, a bad port, a host or path beyond its buffers.
bool crackUrl(const std::wstring& wideUrl, CrackedUrl& out) {
    const std::string url = utf8(wideUrl);
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        setLastError(kWinHttpUnrecognizedScheme);
        return false;
    }
    const std::string_view scheme(url.data(), schemeEnd);
    if (asciiEqualNoCase(scheme, "https")) {
        out.secure = true;
    } else if (!asciiEqualNoCase(scheme, "http")) {
        setLastError(kWinHttpUnrecognizedScheme);
        return false;
    }
    const std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) != std::string::npos) colon = std::string::npos;
    out.host = authority.substr(0, colon);
    out.port = colon == std::string::npos ? std::string() : authority.substr(colon + 1);
    bool portOk = out.port.size() <= 5 && std::all_of(out.port.begin(), out.port.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    if (portOk && !out.port.empty()) portOk = std::stoul(out.port) <= 65535;
    out.target = url.substr(authorityEnd);
    if (out.target.empty() || out.target[0] != '/') out.target.insert(0, "/");
    const std::size_t pathLength = std::min(out.target.find_first_of("?#"), out.target.size());
    if (out.host.empty() || !portOk || out.host.size() >= kMaxHost || pathLength >= kMaxPath) {
        setLastError(kWinHttpInvalidUrl);
        return false;
    }
    return true;
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpSession::Impl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    HttpTimeouts timeouts;

    ~Impl() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
};

struct HttpRequest::Impl {
    HttpSession::Impl* session = nullptr;
    curl_slist* headers = nullptr;
    bool attached = false;

    // The response being received; reset by every status line, so only the
    // final response of a redirect chain remains.
    long status = 0;
    std::string contentLength;
    bool haveContentLength = false;
    bool lengthDeclared = false;  // a Content-Length header, whatever its size
    std::vector<std::pair<std::string, std::string>> headerFields;  // name, value without blanks
    bool headersDone = false;
    bool discardBody = false;  // body of a redirect we follow

    bool done = false;
    CURLcode result = CURLE_OK;
    bool idleTimeout = false;
    std::uint64_t lastActivity = 0;

    // Where the body goes: straight onto the reader's vector while it waits.
    // What does not fit waits in `pending`, at most one delivery of curl's:
    // with bytes pending, the transfer pauses instead of buffering more.
    std::vector<std::uint8_t>* target = nullptr;
    std::size_t targetLimit = 0;
    std::size_t targetGot = 0;
    std::vector<std::uint8_t> pending;
    std::size_t pendingStart = 0;
    bool paused = false;
    // Memory ran out in onBody: the transfer was ended there, and readData
    // raises std::bad_alloc once curl has returned.
    bool outOfMemory = false;

    ~Impl() {
        detach();
        if (headers != nullptr) curl_slist_free_all(headers);
    }

    void detach() {
        if (attached) curl_multi_remove_handle(session->multi, session->easy);
        attached = false;
    }

    void startResponse() {
        status = 0;
        contentLength.clear();
        haveContentLength = false;
        lengthDeclared = false;
        headerFields.clear();
        headersDone = false;
    }

    // Runs the transfer until `ready()` holds, the transfer ends, or no byte
    // has arrived within the receive time-out.
    template <typename Ready>
    void pump(Ready ready) {
        while (!done && !ready()) {
            int running = 0;
            curl_multi_perform(session->multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(session->multi, &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    done = true;
                    result = msg->data.result;
                }
            }
            if (done || ready()) return;
            const std::uint64_t now = monotonicMs();
            curl_off_t connectTime = 0;
            curl_easy_getinfo(session->easy, CURLINFO_CONNECT_TIME_T, &connectTime);
            // Until connected, curl's own connect time-out governs.
            if (connectTime == 0) lastActivity = now;
            const std::uint64_t limit = static_cast<std::uint64_t>(session->timeouts.receiveMs);
            if (now - lastActivity >= limit) {
                idleTimeout = true;
                done = true;
                result = CURLE_OPERATION_TIMEDOUT;
                return;
            }
            const auto wait = static_cast<int>(std::min<std::uint64_t>(limit - (now - lastActivity), 1000));
            curl_multi_poll(session->multi, nullptr, 0, wait, nullptr);
        }
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const std::size_t n = size * count;
        self->lastActivity = monotonicMs();
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (line.rfind("HTTP/", 0) == 0) {
            self->startResponse();
            const std::size_t space = line.find(' ');
            if (space != std::string_view::npos) self->status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        } else if (line.empty()) {
            if (self->status >= 200) self->headersDone = true;  // 1xx responses are interim
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            const std::string_view name = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            if (asciiEqualNoCase(name, "content-length")) {
                self->lengthDeclared = true;
                self->haveContentLength = value.size() < 64;  // WinHTTP's 64-character buffer
                self->contentLength = self->haveContentLength ? std::string(value) : std::string();
            }
            // A chunked body's trailers come through here too, after the
            // headers; they are no headers of the response.
            if (!self->headersDone) {
                try {
                    self->headerFields.emplace_back(name, value);
                } catch (const std::bad_alloc&) {
                    return 0;  // no exception through libcurl; the transfer fails instead
                }
            }
        }
        return n;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const std::size_t n = size * count;
        self->lastActivity = monotonicMs();
        if (self->discardBody) return n;
        if (self->pendingStart < self->pending.size()) {
            // curl keeps this delivery and offers it again after the unpause.
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // No exception may unwind through libcurl's C frames: a body that
        // cannot grow ends the transfer here (returning less than `n` makes
        // curl stop with CURLE_WRITE_ERROR) and is raised by readData.
        try {
            std::size_t used = 0;
            if (self->target != nullptr) {
                used = std::min(n, self->targetLimit - self->targetGot);
                self->target->insert(self->target->end(), data, data + used);
                self->targetGot += used;
            }
            self->pending.assign(data + used, data + n);
            self->pendingStart = 0;
            return n;
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        self->outOfMemory = true;
        return 0;
    }
};

namespace {

// A curl failure as the WinHTTP call and code it corresponds to.
const char* failTransfer(HttpRequest::Impl& r, const char* phase) {
    std::uint32_t code = kWinHttpConnectionError;
    switch (r.result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: code = kWinHttpNameNotResolved; break;
        case CURLE_COULDNT_CONNECT: code = kWinHttpCannotConnect; break;
        case CURLE_OPERATION_TIMEDOUT: code = kWinHttpTimeout; break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: code = kWinHttpSecureFailure; break;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL: code = kWinHttpInvalidServerResponse; break;
        case CURLE_URL_MALFORMAT: setLastError(kWinHttpInvalidUrl); return "WinHttpCrackUrl";
        case CURLE_OUT_OF_MEMORY: code = kErrorNotEnoughMemory; break;
        default: break;
    }
    r.detach();
    setLastError(code);
    return phase;
}

}  // namespace

HttpSession::HttpSession() = default;
HttpSession::HttpSession(HttpSession&&) noexcept = default;
HttpSession& HttpSession::operator=(HttpSession&&) noexcept = default;
HttpSession::~HttpSession() = default;
HttpRequest::HttpRequest() = default;
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() = default;

HttpSession openSession(const std::wstring& userAgent, const HttpTimeouts& timeouts) {
    initCurlOnce();
    HttpSession session;
    auto impl = std::make_unique<HttpSession::Impl>();
    impl->timeouts = timeouts;
    impl->multi = curl_multi_init();
    impl->easy = curl_easy_init();
    if (impl->multi == nullptr || impl->easy == nullptr) {
        setLastError(kErrorNotEnoughMemory);
        return session;
    }
    CURL* e = impl->easy;
    curl_easy_setopt(e, CURLOPT_USERAGENT, utf8(userAgent).c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(timeouts.resolveMs, timeouts.connectMs)));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed by hand, to refuse HTTPS -> HTTP
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);  // one delivery per 64 KiB read
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpRequest::Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpRequest::Impl::onBody);
    session.impl = std::move(impl);
    return session;
}

const char* beginRequest(HttpSession& session, const std::wstring& url, const std::wstring& extraHeaders,
                         HttpRequest& request) {
    CrackedUrl cracked;
    if (!crackUrl(url, cracked)) return "WinHttpCrackUrl";
    if (!session.isOpen()) {
        setLastError(kErrorInvalidHandle);
        return "WinHttpConnect";
    }
    request.impl = std::make_unique<HttpRequest::Impl>();
    HttpRequest::Impl& r = *request.impl;
    r.session = session.impl.get();

    // WinHTTP sends no Accept header unless asked to.
    r.headers = curl_slist_append(r.headers, "Accept:");
    const std::string lines = utf8(extraHeaders);
    for (std::size_t start = 0; start < lines.size();) {
        std::size_t end = lines.find("\r\n", start);
        if (end == std::string::npos) end = lines.size();
        if (end > start) r.headers = curl_slist_append(r.headers, lines.substr(start, end - start).c_str());
        start = end + 2;
    }
    CURL* e = r.session->easy;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.headers);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);

    std::string current = (cracked.secure ? "https://" : "http://") + cracked.host +
                          (cracked.port.empty() ? "" : ":" + cracked.port) + cracked.target;
    for (int redirects = 0;; ++redirects) {
        curl_easy_setopt(e, CURLOPT_URL, current.c_str());
        r.startResponse();
        r.done = false;
        r.result = CURLE_OK;
        r.discardBody = false;
        r.lastActivity = monotonicMs();
        if (curl_multi_add_handle(r.session->multi, e) != CURLM_OK) {
            setLastError(kWinHttpInternalError);
            return "WinHttpOpenRequest";
        }
        r.attached = true;
        r.pump([&] { return r.headersDone; });
        if (!r.headersDone) {
            curl_off_t connectTime = 0;
            curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectTime);
            return failTransfer(r, connectTime == 0 && !r.idleTimeout ? "WinHttpSendRequest" : "WinHttpReceiveResponse");
        }
        char* location = nullptr;
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
        const bool toPlain = location != nullptr && std::strncmp(location, "https://", 8) != 0;
        if (r.status < 300 || r.status > 399 || location == nullptr || redirects == kMaxRedirects ||
            (current.rfind("https://", 0) == 0 && toPlain)) {
            return nullptr;
        }
        const std::string next = location;
        r.discardBody = true;
        r.pump([] { return false; });
        r.detach();
        r.pending.clear();
        r.pendingStart = 0;
        current = next;
    }
}

bool queryStatus(HttpRequest& request, std::uint32_t* status) {
    if (!request.impl || request.impl->status <= 0) {
        setLastError(kWinHttpInvalidServerResponse);
        return false;
    }
    *status = static_cast<std::uint32_t>(request.impl->status);
    return true;
}

bool queryContentLength(HttpRequest& request, std::string* text) {
    if (!request.impl || !request.impl->haveContentLength) return false;
    *text = request.impl->contentLength;
    return true;
}

bool queryHeader(HttpRequest& request, const char* name, std::string* value) {
    if (!request.impl) return false;
    for (const auto& [field, text] : request.impl->headerFields) {
        if (!asciiEqualNoCase(field, name)) continue;
        if (text.size() > 255) return false;  // WinHTTP's buffer of 256 characters
        *value = text;
        return true;
    }
    return false;
}

bool readData(HttpRequest& request, std::vector<std::uint8_t>& body, std::size_t limit, std::size_t* got) {
    *got = 0;
    HttpRequest::Impl& r = *request.impl;
    if (r.pendingStart < r.pending.size()) {
        const std::size_t n = std::min(limit, r.pending.size() - r.pendingStart);
        body.insert(body.end(), r.pending.begin() + static_cast<std::ptrdiff_t>(r.pendingStart),
                    r.pending.begin() + static_cast<std::ptrdiff_t>(r.pendingStart + n));
        r.pendingStart += n;
        *got = n;
        return true;
    }
    if (limit == 0) return true;
    r.target = &body;
    r.targetLimit = limit;
    r.targetGot = 0;
    if (r.paused) {
        r.paused = false;
        curl_easy_pause(r.session->easy, CURLPAUSE_CONT);  // delivers the kept bytes at once
    }
    r.pump([&] { return r.targetGot > 0 || r.outOfMemory; });
    r.target = nullptr;
    if (r.outOfMemory) {
        // What onBody could not take: the transfer is over, the body as the
        // caller had it before this read.
        body.resize(body.size() - r.targetGot);
        r.detach();
        throw std::bad_alloc();
    }
    *got = r.targetGot;
    if (*got > 0) return true;
    // A body shorter than its Content-Length just ends here; the caller
    // compares the lengths. Without one, nothing tells the caller the body is
    // incomplete: a chunked body cut short (CURLE_PARTIAL_FILE) is a failed
    // read, as WinHTTP reports it.
    if (r.result == CURLE_OK || (r.result == CURLE_PARTIAL_FILE && r.lengthDeclared)) {
        r.detach();
        return true;
    }
    failTransfer(r, "WinHttpReadData");
    return false;
}

void reserveBody(std::vector<std::uint8_t>& body, std::size_t size) {
    body.reserve(size);
    constexpr std::uintptr_t kHugePage = 2u << 20;
    if (size < 2 * kHugePage) return;
    // Only whole huge pages inside the allocation can be advised.
    const auto start = reinterpret_cast<std::uintptr_t>(body.data());
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace platform
