// inflateZlib on arbitrary input: it may only raise LauncherError, and
// wherever the real zlib decodes the whole input, the bytes must agree.
// ZlibInflater, fed the same input in pieces whose sizes come from the input
// itself, must give the same bytes or the same error text.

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

// The streaming form's output and error, the piece sizes cycling through the
// input's own bytes (0 to 255, empty only every other piece, and now and
// then a long piece).
std::string inflateInPieces(const std::uint8_t* data, std::size_t size, Bytes& out) {
    ZlibInflater inflater(kLimit);
    try {
        for (std::size_t at = 0, k = 0; at < size; ++k) {
            const std::size_t want = data[k % size] == 0xFF ? 70000 : data[k % size] + k % 2;
            const std::size_t n = std::min(want, size - at);
            inflater.feed(data + at, n);
            at += n;
            for (auto w = inflater.read(); !w.empty(); w = inflater.read()) out.insert(out.end(), w.begin(), w.end());
        }
        inflater.finish();
        for (auto w = inflater.read(); !w.empty(); w = inflater.read()) out.insert(out.end(), w.begin(), w.end());
        if (!inflater.complete()) std::abort();
    } catch (const LauncherError& e) {
        return e.what();
    }
    return "";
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
    Bytes streamed;
    const std::string streamedError = inflateInPieces(data, size, streamed);
    if (streamedError != error || (error.empty() && streamed != ours)) std::abort();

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
