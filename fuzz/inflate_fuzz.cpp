// inflateZlib on arbitrary input: it may only raise LauncherError, and
// wherever the real zlib decodes the whole input, the bytes must agree.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "core/zlib.h"

namespace {

constexpr std::uint64_t kLimit = 1u << 20;

// zlib's output when it decodes the entire input as one stream, else false.
// The buffer is kept between runs: clearing a fresh MiB would dominate.
bool zlibDecodes(const std::uint8_t* data, std::size_t size, const std::uint8_t*& out, std::size_t& outSize) {
    static Bytes buffer(kLimit);
    z_stream s{};
    if (inflateInit(&s) != Z_OK) std::abort();
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(size);
    s.next_out = buffer.data();
    s.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&s, Z_FINISH);
    const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
    out = buffer.data();
    outSize = s.total_out;
    inflateEnd(&s);
    return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes ours;
    std::string error;
    try {
        ours = inflateZlib(data, size, kLimit);
    } catch (const LauncherError& e) {
        error = e.what();
    }

    const std::uint8_t* theirs = nullptr;
    std::size_t theirSize = 0;
    if (!zlibDecodes(data, size, theirs, theirSize)) return 0;  // we may accept more: incomplete codes, 31-32 distance codes
    if (error.empty()) {
        if (ours.size() != theirSize || !std::equal(ours.begin(), ours.end(), theirs)) std::abort();
        return 0;
    }
    // The one format difference in this direction: zlib accepts a dynamic
    // block whose distance lengths are all zero as long as no match uses it;
    // we refuse every empty tree. (An empty code-length code makes zlib fail,
    // and the literal/length code always holds end-of-block.)
    if (error != "empty Huffman tree") std::abort();
    return 0;
}
