// inflateZlib on arbitrary input: it may only raise LauncherError, and
// wherever the real zlib decodes the whole input, the bytes must agree.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "core/zlib.h"

namespace {

constexpr std::uint64_t kLimit = 1u << 20;

// zlib's output when it decodes the entire input as one stream, else false.
bool zlibDecodes(const std::uint8_t* data, std::size_t size, Bytes& out) {
    z_stream s{};
    if (inflateInit(&s) != Z_OK) std::abort();
    out.resize(kLimit);
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(size);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&s, Z_FINISH);
    const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
    out.resize(s.total_out);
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

    Bytes theirs;
    if (!zlibDecodes(data, size, theirs)) return 0;  // we may accept more (incomplete codes, 31-32 distance codes)
    if (error.empty()) {
        if (ours != theirs) std::abort();
        return 0;
    }
    // The one format difference in this direction: zlib accepts a dynamic
    // block whose distance lengths are all zero as long as no match uses it;
    // we refuse every empty tree. (An empty code-length code makes zlib fail,
    // and the literal/length code always holds end-of-block.)
    if (error != "empty Huffman tree") std::abort();
    return 0;
}
