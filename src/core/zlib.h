#pragma once
// zlib container (RFC 1950) around deflate (RFC 1951), as whole buffers or as
// a stream of pieces. The decoder never lets its output pass the caller's
// limit, so a hostile stream cannot make it allocate without bound.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/bytes.h"

// Decodes a complete zlib stream. Raises LauncherError on any defect; no
// partial output is ever returned. Reaching `limit` bytes exactly is allowed.
Bytes inflateZlib(const std::uint8_t* data, std::size_t size, std::uint64_t limit);
inline Bytes inflateZlib(const Bytes& in, std::uint64_t limit) {
    return inflateZlib(in.data(), in.size(), limit);
}

namespace zlib_detail {
struct InflateState;
}

// The decoder of inflateZlib for a stream that arrives in pieces. Whatever
// the pieces, it gives the same bytes as inflateZlib of the whole stream and
// fails with the same text; as there, the stream's last four bytes are its
// Adler-32 trailer and bytes between the final block and them are ignored,
// so the end is known only from finish().
//
//     ZlibInflater z(limit);
//     for each piece:  z.feed(piece); while (!(w = z.read()).empty()) use(w);
//     z.finish();      while (!(w = z.read()).empty()) use(w);
//     z.complete() is now true (read raised otherwise)
//
// Output comes in windows of at most kWindowSize bytes: the decoder keeps the
// last 32 KiB (deflate's reach) and one window in memory, whatever the size
// of the stream. Errors are raised by read() as LauncherError, and again by
// every later read(). The output handed out before an error is not valid.
class ZlibInflater {
public:
    static constexpr std::size_t kWindowSize = 65536;

    explicit ZlibInflater(std::uint64_t limit);
    ~ZlibInflater();
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;

    // Hands over the next piece, of any size. It is read in place: it must
    // stay valid and unchanged until read() has returned an empty window.
    // A piece fed before then, or after finish(), is a std::logic_error.
    void feed(const std::uint8_t* data, std::size_t size);
    void feed(std::span<const std::uint8_t> piece) { feed(piece.data(), piece.size()); }
    // No piece follows.
    void finish();
    // Decodes as far as the input allows and returns the bytes decoded since
    // the previous call, valid until the next call. Empty: the input fed so
    // far is used up (feed or finish next), or the stream is complete.
    std::span<const std::uint8_t> read();
    // The trailer matched after finish(): no more output will come.
    bool complete() const;
    // Bytes decoded so far, handed out or not.
    std::uint64_t totalOut() const;

private:
    std::unique_ptr<zlib_detail::InflateState> state_;
};

// One fixed-Huffman block, exhaustive greedy LZ77: the same input always gives
// the same stream. Meant for short records (archive file tables).
Bytes deflateZlib(const std::uint8_t* data, std::size_t size);
inline Bytes deflateZlib(const Bytes& in) { return deflateZlib(in.data(), in.size()); }

std::uint32_t adler32(const std::uint8_t* data, std::size_t size);
inline std::uint32_t adler32(const Bytes& in) { return adler32(in.data(), in.size()); }
// Continues a checksum: adler32Update(adler32(a), b) == adler32(a + b).
std::uint32_t adler32Update(std::uint32_t adler, const std::uint8_t* data, std::size_t size);
