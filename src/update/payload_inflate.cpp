/*
 * Pushes compressed pieces into the decoder and empties it into the sink after each one.
 */
#include "update/payload_inflate.h"

namespace {

void drain(ZlibInflater& decoder, const DecodedSink& out) {
    for (auto window = decoder.read(); !window.empty(); window = decoder.read()) out(window.data(), window.size());
}

}  // namespace

void PayloadInflater::feed(const std::uint8_t* data, std::size_t size, const DecodedSink& out) {
    decoder.feed(data, size);
    drain(decoder, out);
}

void PayloadInflater::finish(const DecodedSink& out) {
    decoder.finish();
    // Any output the decoder yields only once finished reaches the sink through this last drain.
    drain(decoder, out);
}
