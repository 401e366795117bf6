#pragma once
// The zlib decoding of a payload as its pieces arrive: the one place that
// knows which decoder does the work. Only the decoder's window is held in
// memory, whatever the size of the payload.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/zlib.h"

// Receives decoded bytes in pieces of at most 64 KiB, valid during the call.
using DecodedSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

struct PayloadInflater {
    explicit PayloadInflater(std::uint64_t outputLimit) : decoder(outputLimit) {}

    // Raise LauncherError with the decoder's text at a defect (feed may also
    // leave it to finish); whatever `out` raises passes through. After a
    // raise the output handed out so far is not valid and no call follows.
    void feed(const std::uint8_t* data, std::size_t size, const DecodedSink& out);
    void finish(const DecodedSink& out);

    ZlibInflater decoder;
};
