/*
 * Runs the HTTP download functions against a test server in the same process and checks what comes
 * back: bodies, error texts, error details, request headers and the process-wide transfer counts.
 * The usual path is to give a URL path its content and fault directives, make the request, then
 * compare the result and, where it matters, the server's own log of requests. Failures are
 * captured as text or as an error detail, so a failing download is an ordinary expected value.
 * Content and faults must be in place before the request is made. Some expected codes and outcomes
 * differ under Wine, and those tests branch on it.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/clock.h"
#include "support/error_of.h"
#include "support/test_http_server.h"

namespace {

// The term i / 251 keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
// 1 and byte 65536 is 5. A block that is lost, doubled or out of place, even one as long as a
// whole read, therefore shows up in a plain comparison.
Bytes patternBytes(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

// Short enough that the time-out paths run in a fraction of a second.
platform::HttpTimeouts quickTimeouts() {
    // Just the receive and send limits are shortened. A directive meant to run into them has to
    // pause for clearly longer than 700 ms, as "delay 3000" does.
    platform::HttpTimeouts t;
    t.receiveMs = 700;
    t.sendMs = 700;
    return t;
}

// GoogleTest builds a new fixture for each test, so the request log and the served paths start
// empty and tests can count requests exactly. The session is declared after the server and so is
// destroyed before it; keep that order, since its connections lead to that server.
class Http : public ::testing::Test {
protected:
    TestHttpServer server;
    platform::HttpSession session = openHttpSession();
};

TEST_F(Http, ReturnsTheBodyAndSendsTheLauncherHeaders) {
    // 300000 bytes take at least five reads of 64 KiB, so the comparison also covers how the reads
    // are joined.
    const Bytes body = patternBytes(300000);
    server.put("/data/file.bin", body);
    std::uint32_t status = 0;
    EXPECT_EQ(getUrl(session, server.url("/data/file.bin"), nullptr, &status), body);
    EXPECT_EQ(status, 200u);

    const auto requests = server.requests();
    // ASSERT rather than EXPECT, because the lines below index into the log and would read past
    // its end if no request had arrived.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/data/file.bin");
    EXPECT_EQ(requests[0].header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) VornelaLauncher/1.2");
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
    EXPECT_EQ(requests[0].header("Pragma"), "no-cache");
    EXPECT_FALSE(requests[0].hasHeader("Cookie"));
    EXPECT_FALSE(requests[0].hasHeader("Authorization"));
}

TEST_F(Http, StatusOutsideTwoHundredsFailsAfterFillingTheStatus) {
    server.fault("/missing.bin", "status 404");
    server.put("/broken.bin", bytesOf("server error page"));
    server.fault("/broken.bin", "status 500");
    server.fault("/moved.bin", "status 304");
    // The first entry fixes the element type and the others are converted to it. 304 is in the
    // list because success means 200 to 299, not merely "below 400"; the page sent with the 500
    // must not be returned as a body either.
    for (const auto& [path, code] : {std::pair{"/missing.bin", 404u}, {"/broken.bin", 500u}, {"/moved.bin", 304u}}) {
        SCOPED_TRACE(path);
        std::uint32_t status = 0;
        EXPECT_EQ(errorOf([&] { getUrl(session, server.url(path), nullptr, &status); }),
                  "HTTP status " + std::to_string(code));
        EXPECT_EQ(status, code);
    }
    // The session stays usable after failures.
    server.put("/ok.txt", bytesOf("ok"));
    EXPECT_EQ(getUrl(session, server.url("/ok.txt"), nullptr), bytesOf("ok"));
}

TEST_F(Http, NoContentIsAnEmptyBody) {
    server.fault("/empty", "status 204");
    std::uint32_t status = 0;
    // 204 lies within the two hundreds, so a response with no body at all is a success and not a
    // truncated one.
    EXPECT_TRUE(getUrl(session, server.url("/empty"), nullptr, &status).empty());
    EXPECT_EQ(status, 204u);
}

TEST_F(Http, BodyWithoutLengthIsReadToItsEndWhateverItsPace) {
    const Bytes body = patternBytes(200000);
    server.put("/chunked.bin", body);
    // Directives are separated by line breaks and combine. Pieces of 20000 bytes with pauses of 30
    // ms make ten pieces and roughly 300 ms for the 200000 bytes.
    server.fault("/chunked.bin", "chunked\ntrickle 20000 30\n");
    server.put("/closed.bin", body);
    server.fault("/closed.bin", "nolength\ntrickle 20000 30\n");
    // A rule this strict would stop any transfer it applied to.
    const SlowTransferRule strict{0, 1, 1u << 30};
    // The rule asks for 2^30 bytes per 1 ms window from a size of 0 up, which the trickle cannot
    // meet. Getting the body back therefore proves that the rule is not applied when no length was
    // declared.
    EXPECT_EQ(getUrl(session, server.url("/chunked.bin"), nullptr, nullptr, strict), body);
    EXPECT_EQ(getUrl(session, server.url("/closed.bin"), nullptr, nullptr, strict), body);
}

// A body that ends early is an error even though the connection closed in good order. The message
// gives the declared length first and then the bytes that really came.
TEST_F(Http, DeclaredLengthMustBeMetExactly) {
    server.put("/short.bin", patternBytes(50));
    server.fault("/short.bin", "length 100");
    EXPECT_EQ(errorOf([&] { getUrl(session, server.url("/short.bin"), nullptr); }),
              "HTTP response truncated (expected 100, received 50)");
    // An absurd length reserves no more than the cap and still fails cleanly.
    server.put("/absurd.bin", patternBytes(50));
    server.fault("/absurd.bin", "length 1000000000000000");
    EXPECT_EQ(errorOf([&] { getUrl(session, server.url("/absurd.bin"), nullptr); }),
              "HTTP response truncated (expected 1000000000000000, received 50)");
    server.put("/overflow.bin", patternBytes(50));
    // 23 digits exceed the largest 64-bit value, 18446744073709551615. The number must stop there
    // and not wrap round to some small length that the 50 bytes might seem to satisfy.
    server.fault("/overflow.bin", "length 99999999999999999999999");
    // A length beyond 64 bits reads as the largest one, as strtoull does.
    EXPECT_EQ(errorOf([&] { getUrl(session, server.url("/overflow.bin"), nullptr); }),
              "HTTP response truncated (expected 18446744073709551615, received 50)");
}

TEST_F(Http, StalledLargeTransferIsGivenUp) {
    // The size equals the first number of the rule, 1048576, so this also pins that threshold as
    // inclusive; the next test uses one byte less and is spared.
    server.put("/large.bin", patternBytes(1048576));
    // 2000 bytes every 20 ms is about 100000 bytes a second, so a window of 300 ms brings some
    // 30000 bytes where the rule asks for 200000. The whole body would need over ten seconds, and
    // the rule has to end it long before that.
    server.fault("/large.bin", "trickle 2000 20");
    // Above one full read per window, whatever size the reads come in.
    const SlowTransferRule rule{1048576, 300, 200000};
    const std::string error = errorOf([&] { getUrl(session, server.url("/large.bin"), nullptr, nullptr, rule); });
    // The byte count depends on timing, so it is matched as any number. The text says 15 seconds
    // although the window here is 300 ms: the wording does not follow the rule that was passed.
    EXPECT_TRUE(std::regex_match(error, std::regex(R"(HTTP transfer too slow \((\d+) bytes in 15 seconds\))"))) << error;
}

TEST_F(Http, SlowRuleSparesSmallDeclaredBodies) {
    const Bytes body = patternBytes(1048575);
    server.put("/small.bin", body);
    // Pieces come 400 ms apart, four times the window of 100 ms, and the whole body is smaller
    // than the 2^30 bytes asked for. If the rule applied to this size, the download could not
    // succeed.
    server.fault("/small.bin", "trickle 262144 400");
    const SlowTransferRule rule{1048576, 100, 1u << 30};
    EXPECT_EQ(getUrl(session, server.url("/small.bin"), nullptr, nullptr, rule), body);
}

TEST_F(Http, SetCancelFlagMakesNoRequest) {
    server.put("/file.bin", patternBytes(10));
    // The flag is set before the call, so it has to be looked at before anything is sent. A check
    // made just between reads would give the same error text but leave a request in the server's
    // log, which the last line rules out.
    CancelFlag cancel{true};
    EXPECT_EQ(errorOf([&] { getUrl(session, server.url("/file.bin"), &cancel); }), "operation cancelled");
    EXPECT_EQ(errorOf([&] { getUrlNoCache(session, server.url("/file.bin"), &cancel); }), "operation cancelled");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Http, CancelFlagIsSeenBetweenReads) {
    server.put("/slow.bin", patternBytes(400000));
    // 100 pieces of 4000 bytes, 20 ms apart, take about two seconds. The flag set after 300 ms
    // thus falls well inside the body, with data still arriving.
    server.fault("/slow.bin", "trickle 4000 20");
    CancelFlag cancel{false};
    // The thread refers to the local flag, so it must be joined before the test returns. errorOf
    // turns the expected failure into text, which is why the join below is reached even though the
    // download fails.
    std::thread stopper([&] {
        platform::sleepMs(300);
        cancel = true;
    });
    const std::string error = errorOf([&] { getUrl(session, server.url("/slow.bin"), &cancel); });
    stopper.join();
    EXPECT_EQ(error, "operation cancelled");
}

TEST_F(Http, ConnectionResetMidBodyIsAReadFailure) {
    server.put("/reset.bin", patternBytes(100000));
    // The response declares its length, yet the read error is expected and not "truncated": a
    // reset makes the read itself fail. An orderly close at the same point, tested below, ends the
    // body and leaves the two lengths to be compared.
    server.fault("/reset.bin", "reset 30000");
    const std::string error = errorOf([&] { getUrl(session, server.url("/reset.bin"), nullptr); });
    if (runningUnderWine()) {
        // Wine's WinHTTP passes on the socket's own code, WSAECONNRESET.
        EXPECT_EQ(error, "WinHttpReadData (Win32=10054)");
    } else {
        EXPECT_EQ(error, "WinHttpReadData (Win32=12030)");
    }
}

TEST_F(Http, BodyWithoutLengthCutShortIsAReadFailure) {
    const Bytes body = patternBytes(100000);
    // Chunked: the connection ends before the last chunk.
    server.put("/cut.bin", body);
    // The close falls after exactly three chunks of 10000 bytes, so no chunk is left incomplete.
    // The missing final chunk is the one sign that the body was cut.
    server.fault("/cut.bin", "chunked 10000\nclose 30000\n");
    if (runningUnderWine()) {
        // Wine's WinHTTP ends such a body as if it were complete.
        EXPECT_EQ(getUrl(session, server.url("/cut.bin"), nullptr), Bytes(body.begin(), body.begin() + 30000));
    } else {
        EXPECT_EQ(errorOf([&] { getUrl(session, server.url("/cut.bin"), nullptr); }),
                  "WinHttpReadData (Win32=12030)");
    }
    // With a declared length the lengths are compared.
    server.put("/short.bin", body);
    server.fault("/short.bin", "close 30000\n");
    EXPECT_EQ(errorOf([&] { getUrl(session, server.url("/short.bin"), nullptr); }),
              "HTTP response truncated (expected 100000, received 30000)");
    // Neither: the connection's end is the body's end.
    server.put("/closed.bin", body);
    server.fault("/closed.bin", "nolength\nclose 30000\n");
    EXPECT_EQ(getUrl(session, server.url("/closed.bin"), nullptr), Bytes(body.begin(), body.begin() + 30000));
}

TEST_F(Http, BodyWithALengthIsReturnedWithoutSpareCapacity) {
    // The last of the 64 KiB reads brings fewer bytes than it asks for; the
    // body must not grow past its reservation for it.
    const Bytes expected = patternBytes(1000000);
    server.put("/body.bin", expected);
    // 1000000 bytes are 15 full reads and a last one of 16960. Making room for a full 64 KiB at
    // that point would need 1048576 bytes and force the vector to reallocate, which would show as
    // capacity beyond the size.
    const Bytes body = getUrl(session, server.url("/body.bin"), nullptr);
    EXPECT_EQ(body, expected);
    EXPECT_EQ(body.capacity(), body.size());
}

TEST_F(Http, SilentServerRunsIntoTheReceiveTimeOut) {
    // Time-outs belong to the session, so a second one is opened here and the fixture's own keeps
    // its normal limits.
    platform::HttpSession quick = openHttpSession(quickTimeouts());
    server.put("/late.bin", patternBytes(10));
    server.fault("/late.bin", "delay 3000");
    server.put("/stalled.bin", patternBytes(100000));
    // The server sends 1000 bytes and then goes quiet. The headers have arrived by then, so the
    // failing step is the read and not the wait for the response, as it is for the delayed file.
    server.fault("/stalled.bin", "stall 1000");
    // Wine's WinHTTP applies no time-out while waiting for the headers, and
    // reports a stalled read with the socket's code.
    if (!runningUnderWine()) {
        EXPECT_EQ(errorOf([&] { getUrl(quick, server.url("/late.bin"), nullptr); }),
                  "WinHttpReceiveResponse (Win32=12002)");
    }
    EXPECT_EQ(errorOf([&] { getUrl(quick, server.url("/stalled.bin"), nullptr); }),
              runningUnderWine() ? "WinHttpReadData (Win32=10060)" : "WinHttpReadData (Win32=12002)");
}

TEST_F(Http, RequestsOfOneSessionShareAConnection) {
    server.put("/a.txt", bytesOf("a"));
    server.put("/b.txt", bytesOf("b"));
    getUrl(session, server.url("/a.txt"), nullptr);
    getUrl(session, server.url("/b.txt"), nullptr);
    getUrl(session, server.url("/a.txt"), nullptr);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // A new connection would come from a new local port, so equal ports mean the connection was
    // kept. That depends on each body being read to its end before the next request goes out.
    EXPECT_EQ(requests[0].clientPort, requests[1].clientPort);
    EXPECT_EQ(requests[1].clientPort, requests[2].clientPort);
}

TEST_F(Http, RedirectsAreFollowed) {
    server.put("/new/file.txt", bytesOf("moved here"));
    server.fault("/old/file.txt", "redirect /new/file.txt");
    EXPECT_EQ(getUrl(session, server.url("/old/file.txt"), nullptr), bytesOf("moved here"));
}

TEST_F(Http, BadUrlsFailInTheSplitAndRefusedConnectionsInTheSend) {
    EXPECT_EQ(errorOf([&] { getUrl(session, L"ftp://127.0.0.1/file", nullptr); }), "WinHttpCrackUrl (Win32=12006)");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // code is left open here because just the failing step matters for a malformed URL.
    EXPECT_EQ(errorOf([&] { getUrl(session, L"no url at all", nullptr); }).rfind("WinHttpCrackUrl (Win32=", 0), 0u);
    EXPECT_EQ(errorOf([&] { getUrl(session, L"http://" + std::wstring(600, L'h') + L"/x", nullptr); })
                  .rfind("WinHttpCrackUrl (Win32=", 0),
              0u);

    std::wstring closedUrl;
    {
        // The server lives for this block alone. Its URL has to be taken while it runs; afterwards
        // the port has no listener, and connecting is refused at once instead of timing out.
        TestHttpServer gone;
        closedUrl = gone.url("/file.bin");
    }
    EXPECT_EQ(errorOf([&] { getUrl(session, closedUrl, nullptr); }), "WinHttpSendRequest (Win32=12029)");
}

// An error says which URL it concerns, as the caller asked for it (without
// the cache-busting token), with which step, code or status it failed, and
// of what kind it was: the failover and the front ends decide on the kind.
TEST_F(Http, ErrorsCarryTheUrlTheirRequestNamedAndTheirKind) {
    using K = ErrorKind;
    std::wstring closedUrl;
    {
        TestHttpServer gone;
        closedUrl = gone.url("/version.ini");
    }
    // Used for the stalled file alone. The slow file goes through the normal session, so that the
    // slow rule ends it and not a time-out.
    platform::HttpSession quick = openHttpSession(quickTimeouts());
    server.put("/short.bin", patternBytes(50));
    server.fault("/short.bin", "length 100");
    server.put("/stalled.bin", patternBytes(100000));
    server.fault("/stalled.bin", "stall 1000");
    server.put("/large.bin", patternBytes(1048576));
    server.fault("/large.bin", "trickle 2000 20");
    server.put("/part.bin", patternBytes(100));
    // The request below asks for the bytes from 10 on, but this answer claims to start at 0. That
    // mismatch gives the refused range.
    server.fault("/part.bin", "status 206\nheader Content-Range bytes 0-99/100");
    const SlowTransferRule slow{1048576, 300, 200000};
    HttpGet rest;
    rest.from = 10;
    HttpExchange exchange;
    const BodySink ignore{[](std::uint64_t) {}, [](const std::uint8_t*, std::size_t) {}};
    // Wine's WinHTTP reports a stalled read with the socket's code.
    const std::uint32_t stalled = runningUnderWine() ? 10060 : 12002;
    // The expected values stand in the order kind, operation, code, HTTP status, target. A failed
    // transport step carries a code and status 0, even for the stalled read whose headers had
    // arrived with 200. Failures judged from the response carry code 0 and the status. The
    // closures refer to the locals above, which outlive the loop.
    const struct {
        std::function<void()> request;
        ErrorDetail expected;
    } cases[] = {
        {[&] { getUrlNoCache(session, closedUrl, nullptr); },
         {K::Unreachable, "WinHttpSendRequest", 12029, 0, closedUrl}},
        {[&] { getUrl(session, L"ftp://127.0.0.1/file", nullptr); },
         {K::BadAddress, "WinHttpCrackUrl", 12006, 0, L"ftp://127.0.0.1/file"}},
        {[&] { getUrlNoCache(session, server.url("/missing.ini"), nullptr); },
         {K::HttpStatus, "HTTP status", 0, 404, server.url("/missing.ini")}},
        {[&] { getUrlNoCache(session, server.url("/missing.ini?a=1"), nullptr); },
         {K::HttpStatus, "HTTP status", 0, 404, server.url("/missing.ini?a=1")}},
        {[&] { getUrl(session, server.url("/short.bin"), nullptr); },
         {K::Cut, "HTTP response truncated", 0, 200, server.url("/short.bin")}},
        {[&] { getUrl(quick, server.url("/stalled.bin"), nullptr); },
         {K::TimedOut, "WinHttpReadData", stalled, 0, server.url("/stalled.bin")}},
        {[&] { getUrl(session, server.url("/large.bin"), nullptr, nullptr, slow); },
         {K::Slow, "HTTP transfer too slow", 0, 200, server.url("/large.bin")}},
        {[&] { getUrlStreaming(session, server.url("/part.bin"), nullptr, ignore, rest, exchange); },
         {K::RangeRefused, "HTTP range mismatch", 0, 206, server.url("/part.bin")}},
    };
    // EXPECT is used throughout the loop, so one wrong field does not hide the others or the later
    // cases; the target in the trace tells which case failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.expected.target));
        const ErrorDetail detail = detailRaisedBy(c.request);
        EXPECT_EQ(detail.kind, c.expected.kind);
        EXPECT_EQ(detail.operation, c.expected.operation);
        EXPECT_EQ(detail.code, c.expected.code);
        EXPECT_EQ(detail.httpStatus, c.expected.httpStatus);
        EXPECT_EQ(detail.target, c.expected.target);
        EXPECT_TRUE(isRequestFailure(detail));
    }

    // A stop is of its own kind, and no failure of the request.
    CancelFlag cancel{true};
    // Without the flag this request would fail as truncated. The stop wins because the flag is
    // looked at first.
    const ErrorDetail stop = detailRaisedBy([&] { getUrl(session, server.url("/short.bin"), &cancel); });
    EXPECT_EQ(stop.kind, K::Cancelled);
    EXPECT_FALSE(isRequestFailure(stop));
}

TEST_F(Http, UntrustedCertificateIsRefused) {
    // The argument makes the server speak TLS with a certificate the client has no reason to
    // accept. The refusal has to come during the handshake, before the request is sent, which is
    // why the server's log must stay empty.
    TestHttpServer secure(true);
    secure.put("/file.bin", patternBytes(10));
    // Wine's WinHTTP names it a secure channel error rather than a failed
    // certificate check.
    EXPECT_EQ(errorOf([&] { getUrl(session, secure.url("/file.bin"), nullptr); }),
              runningUnderWine() ? "WinHttpSendRequest (Win32=12157)" : "WinHttpSendRequest (Win32=12175)");
    EXPECT_TRUE(secure.requests().empty());
}

// What a streamed download handed over, and when.
struct Received {
    Bytes body;
    std::size_t pieces = 0;
    std::size_t largestPiece = 0;
    std::optional<std::uint64_t> declared;
    // Starts as true and is settled when a length is declared, so it means something only together
    // with a filled declared field.
    bool declaredBeforeFirstPiece = true;

    // The callbacks hold a pointer to this object. It must stay where it is and outlive the
    // download; copying it halfway would leave the pieces going to the first object.
    BodySink sink() {
        BodySink s;
        s.declared = [this](std::uint64_t length) {
            declared = length;
            declaredBeforeFirstPiece = pieces == 0;
        };
        s.piece = [this](const std::uint8_t* data, std::size_t size) {
            // An empty piece must not be handed over: a read that brings nothing marks the end of
            // the body and is no data for the sink.
            EXPECT_GT(size, 0u);
            largestPiece = std::max(largestPiece, size);
            ++pieces;
            body.insert(body.end(), data, data + size);
        };
        return s;
    }
};

TEST_F(Http, StreamedBodyComesInPiecesBeforeItsEnd) {
    const Bytes body = patternBytes(1000000);
    server.put("/whole.bin", body);
    Received whole;
    std::uint32_t status = 0;
    getUrlStreaming(session, server.url("/whole.bin"), nullptr, &status, whole.sink());
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(whole.body, body);
    EXPECT_EQ(whole.declared, std::optional<std::uint64_t>(1000000));
    EXPECT_TRUE(whole.declaredBeforeFirstPiece);
    EXPECT_LE(whole.largestPiece, 65536u);
    // 1000000 / 65536 is about 15.3, so pieces of at most 64 KiB need at least 16 calls. Fewer
    // would mean the body had been gathered up first.
    EXPECT_GE(whole.pieces, 16u);

    // The server stops after 200000 bytes and never ends the body: what
    // arrived was handed over before the read gave up.
    platform::HttpSession quick = openHttpSession(quickTimeouts());
    server.put("/stalled.bin", body);
    server.fault("/stalled.bin", "stall 200000");
    Received partial;
    EXPECT_EQ(errorOf([&] { getUrlStreaming(quick, server.url("/stalled.bin"), nullptr, nullptr, partial.sink()); })
                  .rfind("WinHttpReadData (Win32=", 0),
              0u);
    // 200000 bytes are three full reads and 3392 bytes. The count holds only if that last part was
    // handed over as well, and not kept back until its buffer was full.
    ASSERT_EQ(partial.body.size(), 200000u);
    EXPECT_TRUE(std::equal(partial.body.begin(), partial.body.end(), body.begin()));

    // No length: no declaration, and the body still comes whole.
    server.put("/chunked.bin", body);
    // A chunk of 70000 bytes is larger than one read, so it has to reach the sink in parts; chunk
    // borders do not set the size of a piece.
    server.fault("/chunked.bin", "chunked 70000");
    Received chunked;
    getUrlStreaming(session, server.url("/chunked.bin"), nullptr, nullptr, chunked.sink());
    EXPECT_EQ(chunked.body, body);
    EXPECT_FALSE(chunked.declared.has_value());
    EXPECT_LE(chunked.largestPiece, 65536u);
}

TEST_F(Http, StreamedDownloadKeepsEveryRuleOfTheWholeOne) {
    server.put("/missing.bin", patternBytes(100));
    server.fault("/missing.bin", "status 404");
    server.put("/short.bin", patternBytes(50));
    server.fault("/short.bin", "length 100");
    server.put("/large.bin", patternBytes(1048576));
    server.fault("/large.bin", "trickle 2000 20");
    const SlowTransferRule rule{1048576, 300, 200000};
    const struct {
        const char* path;
        const char* error;  // a regular expression
    } cases[] = {
        {"/missing.bin", R"(HTTP status 404)"},
        {"/short.bin", R"(HTTP response truncated \(expected 100, received 50\))"},
        {"/large.bin", R"(HTTP transfer too slow \(\d+ bytes in 15 seconds\))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Received got;
        std::uint32_t status = 0;
        const std::string error =
            errorOf([&] { getUrlStreaming(session, server.url(c.path), nullptr, &status, got.sink(), rule); });
        EXPECT_TRUE(std::regex_match(error, std::regex(c.error))) << error;
        // The status must be filled in before the failure is raised. The caller can then tell a
        // 404 from a 200 whose body went wrong.
        EXPECT_NE(status, 0u);
    }

    // Cancelled from inside the body: the next read does not happen.
    server.put("/body.bin", patternBytes(1000000));
    CancelFlag cancel{false};
    std::size_t pieces = 0;
    // Only the piece callback is set. The server declares a length for this body, so the download
    // has to cope with an empty declared callback.
    BodySink stopper;
    stopper.piece = [&](const std::uint8_t*, std::size_t) {
        ++pieces;
        cancel = true;
    };
    EXPECT_EQ(errorOf([&] { getUrlStreaming(session, server.url("/body.bin"), &cancel, nullptr, stopper); }),
              "operation cancelled");
    EXPECT_EQ(pieces, 1u);

    // A sink's own failure ends the download with its error, and the
    // session goes on.
    BodySink refusing;
    refusing.piece = [](const std::uint8_t*, std::size_t) { throw LauncherError("disk full"); };
    EXPECT_EQ(errorOf([&] { getUrlStreaming(session, server.url("/body.bin"), nullptr, nullptr, refusing); }),
              "disk full");
    // The previous download was abandoned in the middle of its body. A complete and equal body
    // here shows that none of the bytes left over from it end up in the next response.
    EXPECT_EQ(getUrl(session, server.url("/body.bin"), nullptr), patternBytes(1000000));
}

TEST_F(Http, WholeBodyPastItsCapIsTooLarge) {
    // Declared, without a length, and chunked: each is refused one byte past
    // the cap and taken at the cap exactly.
    server.put("/declared.bin", patternBytes(1001));
    server.put("/closed.bin", patternBytes(1001));
    server.fault("/closed.bin", "nolength");
    server.put("/chunked.bin", patternBytes(1001));
    // Ten chunks bring exactly 1000 bytes and the eleventh a single one more. The cap has to be
    // checked against the running total, since no length was announced.
    server.fault("/chunked.bin", "chunked 100");
    for (const char* path : {"/declared.bin", "/closed.bin", "/chunked.bin"}) {
        SCOPED_TRACE(path);
        // The fifth argument is a size cap here, where other tests pass a slow rule. The text is
        // the same as for a body that does not fit into memory.
        EXPECT_EQ(errorOf([&] { getUrl(session, server.url(path), nullptr, nullptr, 1000); }), "HTTP response too large");
        EXPECT_EQ(getUrl(session, server.url(path), nullptr, nullptr, 1001), patternBytes(1001));
    }
    EXPECT_EQ(kSmallBodyCap, 67108864u);
}

// The rows fix these rules: the fragment is dropped, a URL without a query gets "?", one with a
// query gets "&", and one already ending in "?" or "&" gets no separator. In the last row the "?"
// inside the fragment plays no part.
TEST(CacheBuster, AppendsTheTokenAfterTheRightSeparator) {
    const std::wstring token = L"01234567-89AB-CDEF-0123-456789ABCDEF";
    const struct {
        const wchar_t* url;
        const wchar_t* expected;
    } cases[] = {
        {L"http://h/version.ini", L"http://h/version.ini?_vornela_nc="},
        {L"http://h/version.ini?a=1", L"http://h/version.ini?a=1&_vornela_nc="},
        {L"http://h/version.ini?", L"http://h/version.ini?_vornela_nc="},
        {L"http://h/version.ini?a=1&", L"http://h/version.ini?a=1&_vornela_nc="},
        {L"http://h/version.ini#top", L"http://h/version.ini?_vornela_nc="},
        {L"http://h/version.ini?a=1#x?y", L"http://h/version.ini?a=1&_vornela_nc="},
    };
    for (const auto& c : cases) EXPECT_EQ(withCacheBuster(c.url, token), c.expected + token) << c.url;
}

TEST_F(Http, NoCacheRequestCarriesAFreshTokenAndNoFragment) {
    server.put("/version.ini", bytesOf("Version=3"));
    EXPECT_EQ(getUrlNoCache(session, server.url("/version.ini#section"), nullptr), bytesOf("Version=3"));
    EXPECT_EQ(getUrlNoCache(session, server.url("/version.ini?x=1"), nullptr), bytesOf("Version=3"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Eight, four, four, four and twelve hex digits with four hyphens make 36 characters. The
    // patterns below first cut out whatever 36 characters follow the name, and this one then
    // checks their form, so a failure shows which of the two is wrong.
    const std::regex token("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    // Match results point into the strings they were made from. They stay valid because the copied
    // request log lives to the end of the test.
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(requests[0].target, first, std::regex("/version\\.ini\\?_vornela_nc=(.{36})")))
        << requests[0].target;
    ASSERT_TRUE(std::regex_match(requests[1].target, second, std::regex("/version\\.ini\\?x=1&_vornela_nc=(.{36})")))
        << requests[1].target;
    EXPECT_TRUE(std::regex_match(first[1].str(), token));
    EXPECT_TRUE(std::regex_match(second[1].str(), token));
    EXPECT_NE(first[1].str(), second[1].str());
}

TEST_F(Http, HeadersAreTheFinalResponsesOwn) {
    // 255 characters is the longest value that is still returned. The same header with one
    // character more counts as missing and is not cut to fit.
    const std::string longest(255, 'v');
    server.put("/h.txt", bytesOf("h"));
    server.fault("/h.txt", "header X-Vornela first\nheader X-Vornela second\nheader X-Longest " + longest +
                               "\nheader X-Too-Long " + longest + "v\n");
    // A redirect's and an interim response's headers are no part of it.
    server.fault("/hop.txt", "redirect /h.txt\nheader X-Hop hop\n");
    server.put("/early.txt", bytesOf("e"));
    server.fault("/early.txt", "interim X-Early early\nheader X-Late late\n");
    const struct {
        const char* path;
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"/h.txt", "x-vornela", "first"},
        {"/h.txt", "X-Longest", longest},
        {"/h.txt", "X-Too-Long", std::nullopt},
        {"/h.txt", "X-Missing", std::nullopt},
        {"/hop.txt", "X-Vornela", "first"},
        {"/hop.txt", "X-Hop", std::nullopt},
        {"/early.txt", "X-Late", "late"},
        {"/early.txt", "X-Early", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.name);
        // Wine's WinHTTP refuses an interim response that carries a header
        // (WinHttpReceiveResponse, 12152); Windows' and curl skip it.
        if (runningUnderWine() && std::string(c.path) == "/early.txt") continue;
        platform::HttpRequest request;
        // The platform layer is called directly because the download functions do not hand out
        // headers. A null result means the request went through; the header query needs that,
        // hence ASSERT.
        ASSERT_EQ(platform::beginRequest(session, server.url(c.path), L"", request), nullptr);
        // The marker shows that a failed query leaves the caller's string alone, where an empty
        // string could not be told from a cleared one.
        std::string value = "untouched";
        EXPECT_EQ(platform::queryHeader(request, c.name, &value), c.value.has_value());
        EXPECT_EQ(value, c.value.value_or("untouched"));
    }
}

// One request of the exchange form: what it handed over, how it went, and
// what it raised ("no error" when nothing).
struct Exchanged {
    Received got;
    HttpExchange exchange;
    std::string error;
};

// The sink points into result.got and is a temporary of the call, so it is gone before the result
// is returned. A download error ends up as text in the result, which lets the tests look at the
// exchange after a failure too.
Exchanged exchangeOf(platform::HttpSession& session, const std::wstring& url, const HttpGet& get = {}) {
    Exchanged result;
    result.exchange.received = 12345;  // the call starts afresh
    result.error = errorOf([&] { getUrlStreaming(session, url, nullptr, result.got.sink(), get, result.exchange); });
    return result;
}

TEST_F(Http, RangeIsAnsweredWithTheRestOfTheBody) {
    const Bytes body = patternBytes(300000);
    server.put("/file.bin", body);
    const Exchanged whole = exchangeOf(session, server.url("/file.bin"));
    EXPECT_EQ(whole.error, "no error");
    EXPECT_EQ(whole.exchange.status, 200u);
    EXPECT_FALSE(whole.exchange.resumed);
    EXPECT_EQ(whole.exchange.received, 300000u);

    HttpGet rest;
    rest.from = 100000;
    const Exchanged resumed = exchangeOf(session, server.url("/file.bin"), rest);
    EXPECT_EQ(resumed.error, "no error");
    EXPECT_EQ(resumed.exchange.status, 206u);
    EXPECT_TRUE(resumed.exchange.resumed);
    // The declared length is that of the part being sent, 300000 - 100000 = 200000, and not that
    // of the whole file. Received counts the bytes of this response in the same way.
    EXPECT_EQ(resumed.got.declared, std::optional<std::uint64_t>(200000));
    EXPECT_TRUE(resumed.got.body == Bytes(body.begin() + 100000, body.end()));
    EXPECT_EQ(resumed.exchange.received, 200000u);
    EXPECT_FALSE(resumed.exchange.retryAfterSeconds.has_value());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].hasHeader("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=100000-");
    EXPECT_EQ(requests[1].header("Cache-Control"), "no-cache");
    EXPECT_EQ(requests[1].header("Pragma"), "no-cache");

    // The length rules hold for what the 206 carries.
    server.fault("/file.bin", "close 50000\n");
    const Exchanged cut = exchangeOf(session, server.url("/file.bin"), rest);
    EXPECT_EQ(cut.error, "HTTP response truncated (expected 200000, received 50000)");
    // The exchange stays filled in after the failure. With an offset of 100000 and 50000 bytes
    // received, a caller knows that it now holds the file up to byte 150000.
    EXPECT_TRUE(cut.exchange.resumed);
    EXPECT_EQ(cut.exchange.received, 50000u);
    EXPECT_TRUE(cut.got.body == Bytes(body.begin() + 100000, body.begin() + 150000));

    // Nothing is left from the end on.
    server.fault("/file.bin", "");
    // Offsets count from 0, so 300000 is the first position past the end. An error answer is no
    // body of the file: nothing of it may be counted as received.
    rest.from = body.size();
    const Exchanged beyond = exchangeOf(session, server.url("/file.bin"), rest);
    EXPECT_EQ(beyond.error, "HTTP status 416");
    EXPECT_EQ(beyond.exchange.status, 416u);
    EXPECT_FALSE(beyond.exchange.resumed);
    EXPECT_EQ(beyond.exchange.received, 0u);
}

TEST_F(Http, TransfersUnderWayAreSeenWithTheirLengths) {
    const Bytes body = patternBytes(300000);
    server.put("/file.bin", body);
    server.put("/open.bin", body);
    server.fault("/open.bin", "nolength");
    // These counts belong to the process, not to a session, and the number of whole bodies keeps
    // rising from test to test. It is therefore compared with this starting value and not with a
    // fixed number.
    const HttpTransfers before = httpTransfers();
    EXPECT_EQ(before.running, 0u);

    // Seen from the sink, after each piece: the piece is counted, a resumed
    // body counts from byte 0 of the file, one without a length apart.
    const struct {
        const char* path;
        std::uint64_t from;
        bool sized;
    } cases[] = {{"/file.bin", 0, true}, {"/file.bin", 100000, true}, {"/open.bin", 0, false}};
    std::uint64_t whole = before.wholeBodies;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " from " + std::to_string(c.from));
        std::uint64_t delivered = 0;
        std::vector<HttpTransfers> seen;
        BodySink sink;
        sink.piece = [&](const std::uint8_t*, std::size_t size) {
            delivered += size;
            seen.push_back(httpTransfers());
        };
        HttpGet get;
        get.from = c.from;
        HttpExchange exchange;
        getUrlStreaming(session, server.url(c.path), nullptr, sink, get, exchange);
        ASSERT_FALSE(seen.empty());
        std::uint64_t sum = 0;
        for (const HttpTransfers& t : seen) {
            EXPECT_EQ(t.running, 1u);
            if (c.sized) {
                // Taking off the offset leaves what this request brought. Had 65536 bytes come
                // after a start at 100000, sizedReceived would be 165536 and the share 165536 /
                // 300000, about 0.55. After the loop, sum holds the last snapshot, which must
                // account for every byte delivered.
                sum = t.sizedReceived - c.from;
                EXPECT_EQ(t.sized, 1u);
                EXPECT_EQ(t.sizedBytes, body.size());
                EXPECT_DOUBLE_EQ(t.sizedShare, static_cast<double>(t.sizedReceived) / static_cast<double>(body.size()));
            } else {
                sum = t.unsizedReceived;
                EXPECT_EQ(t.sized, 0u);
            }
        }
        EXPECT_EQ(sum, delivered);
        const HttpTransfers after = httpTransfers();
        EXPECT_EQ(after.running, 0u);
        EXPECT_EQ(after.wholeBodies, ++whole);
        EXPECT_TRUE(after.lastEndedWhole);
    }

    // A failed request ends without a whole body.
    EXPECT_EQ(errorOf([&] { getUrl(session, server.url("/missing.bin"), nullptr); }), "HTTP status 404");
    // Besides leaving the count as it was, a failure has to clear the "ended whole" mark that the
    // last successful case had set.
    EXPECT_EQ(httpTransfers().wholeBodies, whole);
    EXPECT_FALSE(httpTransfers().lastEndedWhole);
}

TEST_F(Http, ParallelTransfersAreSeenTogetherFromAnotherThread) {
    server.put("/a.bin", patternBytes(200000));
    server.put("/b.bin", patternBytes(300000));
    // The delay keeps both requests waiting for their headers long enough for the 10 ms polling to
    // see them. The trickle then stretches the bodies to about 400 and 600 ms, so they overlap for
    // long enough to be caught together.
    server.fault("/a.bin", "delay 300\ntrickle 20000 40");
    server.fault("/b.bin", "delay 300\ntrickle 20000 40");
    std::atomic<int> finished{0};
    const auto fetch = [&](const char* path) {
        platform::HttpSession own = openHttpSession();
        getUrl(own, server.url(path), nullptr);
        ++finished;
    };
    std::thread a(fetch, "/a.bin");
    std::thread b(fetch, "/b.bin");
    bool waitingForAnswers = false, bothSized = false;
    std::uint64_t lastReceived = 0;
    // The loop ends when both threads are done, and after 1000 rounds of 10 ms at the latest, so a
    // transfer that hangs does not keep it polling forever.
    for (int i = 0; i < 1000 && finished < 2; ++i) {
        const HttpTransfers t = httpTransfers();
        // Sent, not yet answered: under way, length unknown.
        if (t.running == 2 && t.sized == 0) waitingForAnswers = true;
        if (t.running == 2 && t.sized == 2) {
            bothSized = true;
            EXPECT_EQ(t.sizedBytes, 500000u);
            // Growth is checked only while both transfers run, because one that ends takes its
            // bytes out of the totals.
            EXPECT_GE(t.sizedReceived, lastReceived);
            lastReceived = t.sizedReceived;
            EXPECT_GE(t.sizedShare, 0.0);
            // The share is a sum over the transfers, at most 1.0 for each. Two bodies that are
            // both half done give 1.0 and not 0.5.
            EXPECT_LE(t.sizedShare, 2.0);
        }
        EXPECT_LE(t.sizedReceived, t.sizedBytes);
        platform::sleepMs(10);
    }
    a.join();
    b.join();
    EXPECT_TRUE(waitingForAnswers);
    EXPECT_TRUE(bothSized);
    EXPECT_GT(lastReceived, 0u);
    EXPECT_EQ(httpTransfers().running, 0u);
}

TEST_F(Http, ServerThatIgnoresTheRangeSendsTheWholeBody) {
    const Bytes body = patternBytes(300000);
    server.put("/file.bin", body);
    server.fault("/file.bin", "norange");
    HttpGet rest;
    rest.from = 100000;
    const Exchanged got = exchangeOf(session, server.url("/file.bin"), rest);
    EXPECT_EQ(got.error, "no error");
    EXPECT_EQ(got.exchange.status, 200u);
    // This is what tells the caller to throw away the 100000 bytes it already holds. Appending a
    // whole body to them would spoil the file.
    EXPECT_FALSE(got.exchange.resumed);
    EXPECT_EQ(got.got.declared, std::optional<std::uint64_t>(300000));
    EXPECT_TRUE(got.got.body == body);
    EXPECT_EQ(got.exchange.received, 300000u);
    EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=100000-");
}

TEST_F(Http, PartialAnswerFromAnotherPlaceIsRefused) {
    // Both ends of a Content-Range are inclusive: 99 - 10 + 1 = 90 bytes. An accepted range starts
    // at the offset asked for, does not run backwards, counts in bytes and names a total, which
    // may be "*". A total of 99 is refused because byte 99 would lie outside such a file.
    const Bytes body = patternBytes(90);  // bytes 10 to 99 of a file of 100
    const struct {
        const char* contentRange;  // nullptr: none
        bool accepted;
    } cases[] = {
        {"bytes 10-99/100", true},
        {"bytes 10-99/*", true},
        {"bytes 5-99/100", false},
        {"bytes 0-89/100", false},
        {nullptr, false},
        {"bytes 10-5/100", false},
        {"bytes 10-99/99", false},
        {"items 10-99/100", false},
        {"bytes 10-99", false},
    };
    HttpGet rest;
    rest.from = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentRange != nullptr ? c.contentRange : "no Content-Range");
        server.put("/part.bin", body);
        server.fault("/part.bin", std::string("status 206\n") +
                                      (c.contentRange != nullptr ? std::string("header Content-Range ") + c.contentRange
                                                                 : std::string()));
        const Exchanged got = exchangeOf(session, server.url("/part.bin"), rest);
        EXPECT_EQ(got.exchange.status, 206u);
        EXPECT_EQ(got.exchange.resumed, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(got.error, "no error");
            EXPECT_TRUE(got.got.body == body);
        } else {
            EXPECT_EQ(got.error, "HTTP range mismatch");
            EXPECT_FALSE(got.got.declared.has_value());
            // The refusal must come before the first piece, as a sink that writes at the offset
            // asked for would put these bytes in the wrong place.
            EXPECT_EQ(got.got.pieces, 0u);
            EXPECT_EQ(got.exchange.received, 0u);
        }
    }
}

// An HTTP date `offset` seconds from now in one of the three forms.
std::string httpDate(std::int64_t offset, int form) {
    // HTTP dates use fixed English names, while those of strftime follow the locale; the tables
    // keep the text the same everywhere.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const longDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t when = static_cast<std::time_t>(platform::unixTimeSeconds() + offset);
    // Copied at once because gmtime returns a pointer to storage that a later call may overwrite.
    const std::tm t = *std::gmtime(&when);
    char text[64];
    if (form == 0) {
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                      months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    } else if (form == 1) {
        // This form has a two-digit year, 94 for 1994, so whoever reads it has to work out the
        // century.
        std::snprintf(text, sizeof text, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", longDays[t.tm_wday], t.tm_mday,
                      months[t.tm_mon], t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec);
    } else {
        // The third form pads the day with a space, as in "Nov  6", and names no time zone.
        std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", days[t.tm_wday], months[t.tm_mon],
                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    }
    return text;
}

TEST_F(Http, OverloadedServerSaysWhenToComeBack) {
    // A date is counted from the moment of the answer: a little less may
    // be left by then.
    const struct {
        std::string directives;
        std::uint32_t status;
        // Both empty means that no waiting time may be reported. That differs from 0, which a date
        // in the past gives and which means "come back now".
        std::optional<std::uint32_t> least, most;
    } cases[] = {
        {"status 503\nheader Retry-After 120", 503, 120, 120},
        {"status 429\nheader Retry-After 7", 429, 7, 7},
        {"status 503\nheader Retry-After 99999999999", 503, 4294967295u, 4294967295u},
        {"status 503\nheader Retry-After " + httpDate(120, 0), 503, 90, 120},
        {"status 429\nheader Retry-After " + httpDate(600, 1), 429, 570, 600},
        {"status 503\nheader Retry-After " + httpDate(3600, 2), 503, 3570, 3600},
        {"status 503\nheader Retry-After Sun, 06 Nov 1994 08:49:37 GMT", 503, 0, 0},
        {"status 503\nheader Retry-After Sunday, 06-Nov-94 08:49:37 GMT", 503, 0, 0},
        {"status 429\nheader Retry-After Sun Nov  6 08:49:37 1994", 429, 0, 0},
        {"status 503\nheader Retry-After soon", 503, std::nullopt, std::nullopt},
        {"status 503\nheader Retry-After -5", 503, std::nullopt, std::nullopt},
        {"status 503\nheader Retry-After Sun, 31 Nov 2094 08:49:37 GMT", 503, std::nullopt, std::nullopt},
        {"status 503\nheader Retry-After Sun, 06 Nov 1994 08:49:37", 503, std::nullopt, std::nullopt},
        {"status 503", 503, std::nullopt, std::nullopt},
        {"status 500\nheader Retry-After 120", 500, std::nullopt, std::nullopt},
        {"redirect /busy.bin\nheader Retry-After 300", 503, std::nullopt, std::nullopt},
    };
    // The target of the redirect row. It sends no Retry-After of its own, so the one on the
    // redirect must not be carried over to the final answer.
    server.fault("/busy.bin", "status 503");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        // The same path is given new directives in each round. The dates were made when the table
        // was built, so time has passed since; the lower bounds allow 30 seconds for that.
        server.fault("/answer.bin", c.directives);
        const Exchanged got = exchangeOf(session, server.url("/answer.bin"));
        EXPECT_EQ(got.error, "HTTP status " + std::to_string(c.status));
        EXPECT_EQ(got.exchange.status, c.status);
        EXPECT_FALSE(got.exchange.unreachable);
        // Both bounds are read through the optional below, so a missing value has to end the test
        // here.
        ASSERT_EQ(got.exchange.retryAfterSeconds.has_value(), c.least.has_value());
        if (c.least) {
            EXPECT_GE(*got.exchange.retryAfterSeconds, *c.least);
            EXPECT_LE(*got.exchange.retryAfterSeconds, *c.most);
        }
    }
}

TEST_F(Http, UnreachableServerIsToldFromOneThatAnswered) {
    platform::HttpSession quick = openHttpSession(quickTimeouts());
    std::wstring closedUrl;
    {
        TestHttpServer gone;
        closedUrl = gone.url("/file.bin");
    }
    const Exchanged refused = exchangeOf(quick, closedUrl);
    EXPECT_EQ(refused.error, "WinHttpSendRequest (Win32=12029)");
    EXPECT_TRUE(refused.exchange.unreachable);
    EXPECT_EQ(refused.exchange.status, 0u);

    // Wine's WinHTTP applies no time-out while waiting for the headers.
    if (!runningUnderWine()) {
        server.put("/mute.bin", patternBytes(10));
        server.fault("/mute.bin", "delay 60000");
        const Exchanged mute = exchangeOf(quick, server.url("/mute.bin"));
        EXPECT_EQ(mute.error, "WinHttpReceiveResponse (Win32=12002)");
        EXPECT_TRUE(mute.exchange.unreachable);
        EXPECT_EQ(mute.exchange.status, 0u);
    }

    server.put("/stalled.bin", patternBytes(100000));
    server.fault("/stalled.bin", "stall 1000");
    const Exchanged stalled = exchangeOf(quick, server.url("/stalled.bin"));
    // The headers had arrived, so the status is known although the transfer then counts as
    // unreachable. A caller cannot take a status of 200 as proof that the server is still
    // answering.
    EXPECT_EQ(stalled.exchange.status, 200u);
    // Wine's WinHTTP reports a read that timed out with the socket's code,
    // 10060: it still means no answer in time.
    EXPECT_EQ(stalled.error, runningUnderWine() ? "WinHttpReadData (Win32=10060)" : "WinHttpReadData (Win32=12002)");
    EXPECT_TRUE(stalled.exchange.unreachable);

    // Servers that answered, or broke off, were reached.
    server.put("/reset.bin", patternBytes(100000));
    server.fault("/reset.bin", "reset 30000");
    const Exchanged reset = exchangeOf(quick, server.url("/reset.bin"));
    EXPECT_EQ(reset.error.rfind("WinHttpReadData (Win32=", 0), 0u) << reset.error;
    EXPECT_FALSE(reset.exchange.unreachable);
    // No fixed number is expected, because a reset may discard bytes that were sent but not yet
    // read. What was counted and what was handed over must agree all the same.
    EXPECT_EQ(reset.exchange.received, reset.got.body.size());

    const Exchanged missing = exchangeOf(quick, server.url("/missing.bin"));
    EXPECT_EQ(missing.error, "HTTP status 404");
    EXPECT_EQ(missing.exchange.status, 404u);
    EXPECT_FALSE(missing.exchange.unreachable);
}

TEST_F(Http, SpeedFloorOnlyTellsACallerThatCanGoElsewhere) {
    HttpGet get;
    // The floor is 4096 bytes a second, measured over windows of one second. Pieces of 500 bytes
    // every 250 ms give about 2000, less than half of it, while the whole body of 4000 bytes lasts
    // long enough for a full window to pass.
    get.rule.floorBytesPerSecond = 4096;
    get.rule.floorWindowMs = 1000;
    // 2000 bytes a second for two seconds: below the floor with a length,
    // without one and chunked alike.
    const Bytes body = patternBytes(4000);
    const char* const slowForms[] = {"trickle 500 250", "nolength\ntrickle 500 250", "chunked\ntrickle 500 250"};
    for (const char* directives : slowForms) {
        SCOPED_TRACE(directives);
        server.put("/slow.bin", body);
        server.fault("/slow.bin", directives);
        // A caller with nowhere else to go gets the body whole, however slowly.
        const Exchanged kept = exchangeOf(session, server.url("/slow.bin"), get);
        EXPECT_EQ(kept.error, "no error");
        EXPECT_TRUE(kept.got.body == body);
        EXPECT_FALSE(kept.exchange.belowFloor);

        // One that can is told, with the bytes so far and their speed.
        HttpGet leaving = get;
        // Set on a copy, since the next round and the whole-body call below need the request
        // without it.
        leaving.leaveBelowFloor = true;
        const Exchanged left = exchangeOf(session, server.url("/slow.bin"), leaving);
        std::smatch bytes;
        ASSERT_TRUE(std::regex_match(left.error, bytes, std::regex(R"(HTTP transfer too slow \((\d+) bytes in 1 seconds\))")))
            << left.error;
        EXPECT_LT(std::stoull(bytes[1].str()), 4096u);
        EXPECT_TRUE(left.exchange.belowFloor);
        EXPECT_GT(left.exchange.floorRate, 0u);
        EXPECT_LT(left.exchange.floorRate, 4096u);
        EXPECT_GT(left.exchange.received, 0u);
        // Something arrived but not everything: the transfer was left after a window and did not
        // merely get its verdict at the end of the body.
        EXPECT_LT(left.exchange.received, body.size());
        EXPECT_EQ(left.got.body.size(), left.exchange.received);
        EXPECT_FALSE(left.exchange.unreachable);
    }

    // The whole-body form never leaves: nothing would take the rest.
    server.fault("/slow.bin", "trickle 500 250");
    // This form takes the rule but has no way to ask for leaving, so the floor inside the rule has
    // no effect here.
    EXPECT_EQ(getUrl(session, server.url("/slow.bin"), nullptr, nullptr, get.rule), body);

    // Above the floor the body comes whole, over several windows.
    get.leaveBelowFloor = true;
    const Bytes fast = patternBytes(65536);
    server.put("/fast.bin", fast);
    // 8192 bytes every 250 ms is 32768 a second, eight times the floor, and the 65536 bytes take
    // about two seconds, so more than one window is measured.
    server.fault("/fast.bin", "nolength\ntrickle 8192 250");
    const Exchanged above = exchangeOf(session, server.url("/fast.bin"), get);
    EXPECT_EQ(above.error, "no error");
    EXPECT_TRUE(above.got.body == fast);

    // A floor of 0 is none.
    get.rule.floorBytesPerSecond = 0;
    server.fault("/slow.bin", "trickle 500 250");
    const Exchanged off = exchangeOf(session, server.url("/slow.bin"), get);
    EXPECT_EQ(off.error, "no error");
    EXPECT_TRUE(off.got.body == body);
}

}  // namespace
