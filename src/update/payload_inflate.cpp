#include "update/payload_inflate.h"

#include <algorithm>
#include <stdexcept>

#include "core/zlib.h"

namespace {

constexpr std::size_t kOutPiece = 65536;

bool validHeader(std::uint8_t cmf, std::uint8_t flg) {
    return (cmf & 0x0F) == 8 && (cmf & 0x80) == 0 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

}  // namespace

void PayloadInflater::feed(const std::uint8_t* data, std::size_t size, const DecodedSink&) {
    total += size;
    // A refused header still needs the first six bytes: a shorter stream is
    // "too short" before its header is looked at.
    const std::size_t keep = notZlib ? std::min<std::size_t>(size, gathered.size() < 6 ? 6 - gathered.size() : 0) : size;
    gathered.insert(gathered.end(), data, data + keep);
    if (!notZlib && gathered.size() >= 2 && !validHeader(gathered[0], gathered[1])) {
        notZlib = true;
        gathered.resize(std::min<std::size_t>(gathered.size(), 6));
    }
}

void PayloadInflater::finish(const DecodedSink& out) {
    if (notZlib) {
        // The decoder itself words the refusal: a complete header over zero
        // padding when the stream was long enough for one.
        Bytes head = gathered;
        if (total >= 6) head.resize(6, 0);
        inflateZlib(head, limit);
        throw std::logic_error("zlib header refused but decoded");
    }
    const Bytes decoded = inflateZlib(gathered, limit);
    Bytes().swap(gathered);
    for (std::size_t done = 0; done < decoded.size(); done += kOutPiece)
        out(decoded.data() + done, std::min(kOutPiece, decoded.size() - done));
}
