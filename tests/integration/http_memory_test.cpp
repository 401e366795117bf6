// Memory of a download: bounded by the body, and a body that does not fit is
// refused with one text however the memory runs out. Runs in
// allocation_tests, the one executable whose global operator new is
// replaced, so the out-of-memory paths run without allocating gigabytes.

#include <gtest/gtest.h>

#include "core/http.h"
#include "support/allocation_probe.h"
#include "support/error_of.h"
#include "support/test_http_server.h"

namespace {

Bytes patternBytes(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

class HttpMemory : public ::testing::Test {
protected:
    TestHttpServer server;
    platform::HttpSession session = openHttpSession();
};

TEST_F(HttpMemory, BodyWithALengthIsHeldOnceInItsReservation) {
    // Not a multiple of the 64 KiB reads: the last read brings fewer bytes
    // than it asks for, and the body must not grow past its reservation for it.
    const Bytes expected = patternBytes(1000000);
    server.put("/body.bin", expected);
    Bytes body;
    {
        AllocProbe probe;
        body = getUrl(session, server.url("/body.bin"), nullptr);
        EXPECT_LE(probe.largest(), expected.size());
    }
    EXPECT_EQ(body, expected);
    EXPECT_EQ(body.capacity(), body.size());
}

TEST_F(HttpMemory, BodyThatCannotGrowIsTooLargeAndTheSessionGoesOn) {
    // No length: the body grows as it comes, and runs out of memory while
    // it is being received (on Linux inside curl's write callback).
    server.put("/chunked.bin", patternBytes(4u << 20));
    server.fault("/chunked.bin", "chunked 65536");
    server.put("/closed.bin", patternBytes(4u << 20));
    server.fault("/closed.bin", "nolength");
    for (const char* path : {"/chunked.bin", "/closed.bin"}) {
        SCOPED_TRACE(path);
        AllocationCap cap(1u << 20);
        EXPECT_EQ(errorOf([&] { getUrl(session, server.url(path), nullptr); }), "HTTP response too large");
        EXPECT_GT(cap.refused(), 0u);
    }
    server.put("/small.txt", bytesOf("small"));
    EXPECT_EQ(getUrl(session, server.url("/small.txt"), nullptr), bytesOf("small"));
}

TEST_F(HttpMemory, FailedReservationForTheDeclaredLengthIsTooLarge) {
    server.put("/large.bin", patternBytes(4u << 20));
    {
        AllocationCap cap(1u << 20);
        EXPECT_EQ(errorOf([&] { getUrl(session, server.url("/large.bin"), nullptr); }), "HTTP response too large");
        EXPECT_GT(cap.refused(), 0u);
    }
    server.put("/small.txt", bytesOf("small"));
    EXPECT_EQ(getUrl(session, server.url("/small.txt"), nullptr), bytesOf("small"));
}

}  // namespace
