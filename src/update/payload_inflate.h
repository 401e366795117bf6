#pragma once
// The zlib decoding of a payload as its pieces arrive: the one place that
// knows which decoder does the work, so a decoder that keeps only a window
// in memory can take its place without touching the fetch.
//
// For now the stream is gathered and decoded whole at finish(), with the
// texts of inflateZlib; a body whose first two bytes are no zlib header (a
// file the server sent as it is) is not gathered at all.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/bytes.h"

// Receives decoded bytes in pieces of at most 64 KiB, valid during the call.
using DecodedSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

struct PayloadInflater {
    explicit PayloadInflater(std::uint64_t outputLimit) : limit(outputLimit) {}

    // Raise LauncherError with the decoder's text at a defect (feed may also
    // leave it to finish); whatever `out` raises passes through. After a
    // raise the output handed out so far is not valid and no call follows.
    void feed(const std::uint8_t* data, std::size_t size, const DecodedSink& out);
    void finish(const DecodedSink& out);

    std::uint64_t limit;
    Bytes gathered;
    std::uint64_t total = 0;
    bool notZlib = false;  // the header is refused: only its first bytes are kept
};
