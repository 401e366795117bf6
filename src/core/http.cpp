#include "core/http.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/error.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/mutex.h"

namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr std::uint64_t kReserveCap = 134217728;
std::atomic<std::uint64_t> bytesReceived{0};

// Guards the list of requests under way, every linked entry's fields and
// the counts after the list. Taken once a piece by each transfer and a few
// times a second by a progress display: an intrusive list, so that neither
// allocates.
platform::Mutex transfersLock;

// One request under way, on the stack of the getUrlStreaming call that makes
// it and linked into the list below for as long as that call runs. `whole`
// only the owning call touches.
class TransferEntry {
public:
    TransferEntry();
    ~TransferEntry();
    TransferEntry(const TransferEntry&) = delete;
    TransferEntry& operator=(const TransferEntry&) = delete;

    // The body's length is known: `length` more after `from` bytes already come.
    void sized(std::uint64_t from, std::uint64_t length);
    void received(std::size_t size);
    // The body came to its end; said by the owner just before returning.
    void whole() { whole_ = true; }

    std::uint64_t expected GUARDED_BY(transfersLock) = 0;  // the whole file's length when `isSized`
    std::uint64_t got GUARDED_BY(transfersLock) = 0;       // its bytes so far, a resumed part included
    bool isSized GUARDED_BY(transfersLock) = false;
    TransferEntry* prev GUARDED_BY(transfersLock) = nullptr;
    TransferEntry* next GUARDED_BY(transfersLock) = nullptr;

private:
    bool whole_ = false;
};

TransferEntry* transfersHead GUARDED_BY(transfersLock) = nullptr;
std::uint64_t wholeBodies GUARDED_BY(transfersLock) = 0;
bool lastEndedWhole GUARDED_BY(transfersLock) = false;

TransferEntry::TransferEntry() {
    const platform::MutexLock lock(transfersLock);
    next = transfersHead;
    if (next != nullptr) next->prev = this;
    transfersHead = this;
}

TransferEntry::~TransferEntry() {
    const platform::MutexLock lock(transfersLock);
    if (prev != nullptr) prev->next = next;
    else transfersHead = next;
    if (next != nullptr) next->prev = prev;
    if (whole_) ++wholeBodies;
    lastEndedWhole = whole_;
}

void TransferEntry::sized(std::uint64_t from, std::uint64_t length) {
    const platform::MutexLock lock(transfersLock);
    isSized = true;
    got = from;
    expected = length > std::numeric_limits<std::uint64_t>::max() - from ? std::numeric_limits<std::uint64_t>::max()
                                                                           : from + length;
}

void TransferEntry::received(std::size_t size) {
    const platform::MutexLock lock(transfersLock);
    got += size;
}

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

constexpr std::wstring_view kCacheBusterKey = L"_vornela_nc=";
constexpr std::size_t kCacheBusterTokenLength = 36;

// The URL as its caller asked for it: without the token getUrlNoCache put
// at its end, which would only make an error harder to read.
std::wstring requestedUrl(const std::wstring& url) {
    const std::size_t tail = kCacheBusterKey.size() + kCacheBusterTokenLength;
    if (url.size() <= tail || url.compare(url.size() - tail, kCacheBusterKey.size(), kCacheBusterKey) != 0) return url;
    const std::size_t separator = url.size() - tail - 1;
    if (url[separator] != L'?' && url[separator] != L'&') return url;
    return url.substr(0, separator);
}

// A failure of the request for `url`, with what it concerned attached.
[[noreturn]] void requestFailed(ErrorKind kind, const std::string& text, const char* operation, const std::wstring& url,
                                std::uint32_t code = 0, std::uint32_t status = 0) {
    throw LauncherError(text, ErrorDetail{kind, operation, code, status, requestedUrl(url)});
}

// What a failed platform call's code says of the connection.
ErrorKind transportKind(std::string_view operation, std::uint32_t code) {
    if (operation == "WinHttpCrackUrl") return ErrorKind::BadAddress;
    switch (code) {
        case platform::kWinHttpNameNotResolved:
        case platform::kWinHttpCannotConnect: return ErrorKind::Unreachable;
        // 10060 (WSAETIMEDOUT) is how Wine's WinHTTP reports a body that
        // stopped coming: players run Launcher.exe under Wine too.
        case platform::kWinHttpTimeout:
        case 10060: return ErrorKind::TimedOut;
        case platform::kWinHttpConnectionError: return ErrorKind::Cut;
        // 12157 is how Wine's WinHTTP refuses a certificate.
        case platform::kWinHttpSecureFailure:
        case 12157: return ErrorKind::Insecure;
        case platform::kWinHttpInvalidServerResponse: return ErrorKind::NotHttp;
        default: return ErrorKind::Connection;
    }
}

// The text of a failed platform call, noting whether the server was out of
// reach; the code is read before anything else can change it.
[[noreturn]] void transportFailed(const char* operation, const std::wstring& url, HttpExchange& exchange) {
    const std::uint32_t code = platform::lastError();
    const ErrorKind kind = transportKind(operation, code);
    exchange.unreachable = kind == ErrorKind::Unreachable || kind == ErrorKind::TimedOut;
    requestFailed(kind, platform::withWin32Code(operation, code), operation, url, code);
}

// The whole text in decimal digits; a value past 64 bits saturates.
bool parseDigits(std::string_view text, std::uint64_t* value) {
    if (text.empty()) return false;
    std::uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        result = result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                                   : result * 10 + digit;
    }
    *value = result;
    return true;
}

bool asciiEqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// "bytes <first>-<last>/<complete length or *>" with first == from, and
// well formed (first <= last < complete length).
bool rangeStartsAt(std::string_view text, std::uint64_t from) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos || !asciiEqualNoCase(text.substr(0, space), "bytes")) return false;
    text.remove_prefix(space);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const std::size_t dash = text.find('-'), slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    std::uint64_t first = 0, last = 0, complete = 0;
    if (!parseDigits(text.substr(0, dash), &first) || !parseDigits(text.substr(dash + 1, slash - dash - 1), &last))
        return false;
    const std::string_view total = text.substr(slash + 1);
    if (total != "*" && (!parseDigits(total, &complete) || complete <= last)) return false;
    return first == from && first <= last;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

std::int64_t yearOfDay(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;  // March is 0
    return static_cast<std::int64_t>(yearOfEra) + era * 400 + (shiftedMonth >= 10 ? 1 : 0);
}

constexpr const char* kDayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kLongDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads an HTTP date front to back; every step fails on what it does not find.
struct DateReader {
    std::string_view rest;

    bool literal(std::string_view text) {
        if (rest.substr(0, text.size()) != text) return false;
        rest.remove_prefix(text.size());
        return true;
    }
    template <std::size_t N>
    bool name(const char* const (&names)[N], unsigned* index = nullptr) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                if (index != nullptr) *index = static_cast<unsigned>(i);
                return true;
            }
        }
        return false;
    }
    bool number(std::size_t digits, unsigned* value) {
        if (rest.size() < digits) return false;
        unsigned result = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            if (rest[i] < '0' || rest[i] > '9') return false;
            result = result * 10 + static_cast<unsigned>(rest[i] - '0');
        }
        rest.remove_prefix(digits);
        *value = result;
        return true;
    }
    bool timeOfDay(unsigned* seconds) {
        unsigned h = 0, m = 0, s = 0;
        if (!number(2, &h) || !literal(":") || !number(2, &m) || !literal(":") || !number(2, &s)) return false;
        if (h > 23 || m > 59 || s > 60) return false;
        *seconds = h * 3600 + m * 60 + s;
        return true;
    }
};

bool validDay(std::int64_t year, unsigned month, unsigned day) {
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day >= 1 && day <= (month == 1 && !leap ? 28u : kDays[month]);
}

// IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", RFC 850 "Sunday, 06-Nov-94
// 08:49:37 GMT" or asctime "Sun Nov  6 08:49:37 1994", as Unix seconds.
std::optional<std::int64_t> parseHttpDate(std::string_view text, std::int64_t now) {
    unsigned day = 0, month = 0, year = 0, seconds = 0;
    const auto result = [&](std::int64_t fullYear) -> std::optional<std::int64_t> {
        if (!validDay(fullYear, month, day)) return std::nullopt;
        return daysFromCivil(fullYear, month + 1, day) * 86400 + seconds;
    };
    DateReader imf{text};
    if (imf.name(kDayNames) && imf.literal(", ") && imf.number(2, &day) && imf.literal(" ") &&
        imf.name(kMonthNames, &month) && imf.literal(" ") && imf.number(4, &year) && imf.literal(" ") &&
        imf.timeOfDay(&seconds) && imf.literal(" GMT") && imf.rest.empty())
        return result(year);
    DateReader rfc850{text};
    if (rfc850.name(kLongDayNames) && rfc850.literal(", ") && rfc850.number(2, &day) && rfc850.literal("-") &&
        rfc850.name(kMonthNames, &month) && rfc850.literal("-") && rfc850.number(2, &year) && rfc850.literal(" ") &&
        rfc850.timeOfDay(&seconds) && rfc850.literal(" GMT") && rfc850.rest.empty()) {
        // A two-digit year is the one with those digits that is not more
        // than 50 years ahead.
        const std::int64_t thisYear = yearOfDay(now >= 0 ? now / 86400 : (now - 86399) / 86400);
        std::int64_t fullYear = thisYear - thisYear % 100 + year;
        if (fullYear > thisYear + 50) fullYear -= 100;
        else if (fullYear + 100 <= thisYear + 50) fullYear += 100;
        return result(fullYear);
    }
    DateReader asc{text};
    if (asc.name(kDayNames) && asc.literal(" ") && asc.name(kMonthNames, &month) && asc.literal(" ") &&
        (asc.literal(" ") ? asc.number(1, &day) : asc.number(2, &day)) && asc.literal(" ") &&
        asc.timeOfDay(&seconds) && asc.literal(" ") && asc.number(4, &year) && asc.rest.empty())
        return result(year);
    return std::nullopt;
}

// Retry-After as delta-seconds or an HTTP date; a date gone by is 0.
std::optional<std::uint32_t> retryAfterSeconds(std::string_view value, std::int64_t now) {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t delta = 0;
    if (parseDigits(value, &delta)) return static_cast<std::uint32_t>(std::min(delta, kMost));
    const std::optional<std::int64_t> date = parseHttpDate(value, now);
    if (!date) return std::nullopt;
    if (*date <= now) return 0u;
    return static_cast<std::uint32_t>(std::min(static_cast<std::uint64_t>(*date - now), kMost));
}

// Whole seconds as the existing rule words them, a fraction only when the
// window has one.
std::string secondsText(std::uint64_t ms) {
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(ms % 1000));
        std::string tail = fraction;
        while (tail.back() == '0') tail.pop_back();
        text += tail;
    }
    return text;
}

}  // namespace

bool isRequestFailure(const ErrorDetail& detail) {
    // The kinds this file raises: the platform's calls, and its own rules.
    switch (detail.kind) {
        case ErrorKind::BadAddress:
        case ErrorKind::Unreachable:
        case ErrorKind::TimedOut:
        case ErrorKind::Cut:
        case ErrorKind::Connection:
        case ErrorKind::Insecure:
        case ErrorKind::NotHttp:
        case ErrorKind::Slow:
        case ErrorKind::RangeRefused:
        case ErrorKind::HttpStatus: return true;
        default: return false;
    }
}

std::uint64_t httpBytesReceived() { return bytesReceived.load(std::memory_order_relaxed); }

HttpTransfers httpTransfers() {
    HttpTransfers now;
    const platform::MutexLock lock(transfersLock);
    for (const TransferEntry* t = transfersHead; t != nullptr; t = t->next) {
        ++now.running;
        if (!t->isSized) {
            now.unsizedReceived += t->got;
            continue;
        }
        // A body past its declared length is refused at once; until then it counts as whole.
        const std::uint64_t got = std::min(t->got, t->expected);
        ++now.sized;
        now.sizedBytes += t->expected;
        now.sizedReceived += got;
        now.sizedShare += t->expected == 0 ? 1.0 : static_cast<double>(got) / static_cast<double>(t->expected);
    }
    now.wholeBodies = wholeBodies;
    now.lastEndedWhole = lastEndedWhole;
    return now;
}

platform::HttpSession openHttpSession() { return openHttpSession(platform::HttpTimeouts{}); }

platform::HttpSession openHttpSession(const platform::HttpTimeouts& timeouts) {
    platform::HttpSession session = platform::openSession(kHttpUserAgent, timeouts);
    if (!session.isOpen()) throwWin32Error("WinHttpOpen");
    return session;
}

namespace {

// The request sent and its response's head read: raises unless the status
// is 2xx and, for a continuation, the 206 starts at the byte asked for.
void openResponse(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel,
                  const HttpGet& get, platform::HttpRequest& request, HttpExchange& exchange) {
    std::wstring headers = kNoCacheHeaders;
    if (get.from > 0) headers += L"Range: bytes=" + std::to_wstring(get.from) + L"-\r\n";
    if (const char* failed = platform::beginRequest(session, url, headers, request))
        transportFailed(failed, url, exchange);
    throwIfCancelled(cancel);

    std::uint32_t code = 0;
    if (!platform::queryStatus(request, &code)) {
        const std::uint32_t error = platform::lastError();
        constexpr const char* kQuery = "WinHttpQueryHeaders(status)";
        requestFailed(transportKind(kQuery, error), platform::withWin32Code(kQuery, error), kQuery, url, error);
    }
    exchange.status = code;
    if (code < 200 || code > 299) {
        if (code == 503 || code == 429) {
            std::string value;
            if (platform::queryHeader(request, "Retry-After", &value))
                exchange.retryAfterSeconds = retryAfterSeconds(value, platform::unixTimeSeconds());
        }
        requestFailed(ErrorKind::HttpStatus, "HTTP status " + std::to_string(code), "HTTP status", url, 0, code);
    }
    // Only a 206 that starts where we asked continues our bytes; anything
    // else under that status would be spliced in at the wrong place.
    if (get.from > 0 && code == 206) {
        std::string range;
        if (!platform::queryHeader(request, "Content-Range", &range) || !rangeStartsAt(range, get.from))
            requestFailed(ErrorKind::RangeRefused, "HTTP range mismatch", "HTTP range mismatch", url, 0, code);
        exchange.resumed = true;
    }
}

// The two speed rules, asked after each read: the slow-transfer rule ends a
// large declared body that stalls; the speed floor, where the caller can go
// elsewhere, ends any body that averages below it.
class SpeedWatch {
public:
    SpeedWatch(const HttpGet& get, bool lengthKnown, std::uint64_t length)
        : rule_(get.rule),
          slowRuleApplies_(lengthKnown && length >= rule_.minDeclaredLength),
          // floorBytesPerSecond * floorWindowMs / 1000 without overflowing first.
          floorBytes_(rule_.floorBytesPerSecond / 1000 * rule_.floorWindowMs +
                      rule_.floorBytesPerSecond % 1000 * rule_.floorWindowMs / 1000),
          floorApplies_(get.leaveBelowFloor && rule_.floorBytesPerSecond > 0),
          windowStart_(platform::monotonicMs()),
          floorStart_(windowStart_) {}

    // `received` bytes so far, `complete` when that is the whole body.
    void check(std::uint64_t received, bool complete, const std::wstring& url, std::uint32_t code,
               HttpExchange& exchange) {
        const std::uint64_t now = platform::monotonicMs();
        if (slowRuleApplies_ && !complete && now - windowStart_ >= rule_.windowMs) {
            const std::uint64_t progress = received - windowStartBytes_;
            if (progress < rule_.minProgress) {
                requestFailed(ErrorKind::Slow,
                              "HTTP transfer too slow (" + std::to_string(progress) + " bytes in 15 seconds)",
                              "HTTP transfer too slow", url, 0, code);
            }
            windowStart_ = now;
            windowStartBytes_ = received;
        }
        if (floorApplies_ && !complete && now - floorStart_ >= rule_.floorWindowMs) {
            const std::uint64_t progress = received - floorStartBytes_;
            if (progress < floorBytes_) {
                exchange.belowFloor = true;
                exchange.floorRate = progress * 1000 / std::max<std::uint64_t>(now - floorStart_, 1);
                requestFailed(ErrorKind::Slow,
                              "HTTP transfer too slow (" + std::to_string(progress) + " bytes in " +
                                  secondsText(rule_.floorWindowMs) + " seconds)",
                              "HTTP transfer too slow", url, 0, code);
            }
            floorStart_ = now;
            floorStartBytes_ = received;
        }
    }

private:
    const SlowTransferRule& rule_;
    const bool slowRuleApplies_;
    const std::uint64_t floorBytes_;
    const bool floorApplies_;
    std::uint64_t windowStart_;
    std::uint64_t windowStartBytes_ = 0;
    std::uint64_t floorStart_;
    std::uint64_t floorStartBytes_ = 0;
};

}  // namespace

void getUrlStreaming(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel,
                     const BodySink& sink, const HttpGet& get, HttpExchange& exchange) {
    exchange = HttpExchange{};
    throwIfCancelled(cancel);
    TransferEntry transfer;
    platform::HttpRequest request;
    openResponse(session, url, cancel, get, request, exchange);
    const std::uint32_t code = exchange.status;

    std::string lengthText;
    std::uint64_t length = 0;
    const bool lengthKnown = platform::queryContentLength(request, &lengthText) && parseContentLength(lengthText, &length);
    if (lengthKnown) {
        transfer.sized(exchange.resumed ? get.from : 0, length);
        sink.declared(length);
    }

    // One piece buffer for the whole body: cleared, never grown past a read.
    Bytes piece;
    try {
        piece.reserve(kReadChunk);
    } catch (const std::bad_alloc&) {
        throw LauncherError("HTTP response too large");
    }
    SpeedWatch speed(get, lengthKnown, length);
    std::uint64_t received = 0;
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
        if (!read) transportFailed("WinHttpReadData", url, exchange);
        bytesReceived.fetch_add(got, std::memory_order_relaxed);
        if (got == 0) {
            if (lengthKnown && received != length) {
                requestFailed(ErrorKind::Cut,
                              "HTTP response truncated (expected " + std::to_string(length) + ", received " +
                                  std::to_string(received) + ")",
                              "HTTP response truncated", url, 0, code);
            }
            transfer.whole();
            return;
        }
        transfer.received(got);
        if (got > std::numeric_limits<std::uint64_t>::max() - received) throw LauncherError("HTTP response too large");
        received += got;
        sink.piece(piece.data(), got);
        // Counted once the sink has taken them: what a caller may resume after.
        exchange.received = received;
        speed.check(received, lengthKnown && received >= length, url, code, exchange);
    }
}

void getUrlStreaming(platform::HttpSession& session, const std::wstring& url, const CancelFlag* cancel,
                     std::uint32_t* status, const BodySink& sink, const SlowTransferRule& rule) {
    HttpGet get;
    get.rule = rule;
    HttpExchange exchange;
    // The status reaches the caller whichever way the request ends, and only
    // once one came.
    struct StatusCopy {
        const HttpExchange& exchange;
        std::uint32_t* status;
        ~StatusCopy() {
            if (status != nullptr && exchange.status != 0) *status = exchange.status;
        }
    } copy{exchange, status};
    getUrlStreaming(session, url, cancel, sink, get, exchange);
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
        if (size > cap - body.size()) throwRefused("HTTP response too large");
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
    return result + std::wstring(kCacheBusterKey) + token;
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
