/*
 * Converts an archive tail between its bytes and a PckTail, taking every field position from the
 * layout that the version selects. Encoding and in-place patching XOR the table offset with a mask
 * made from key1, and decoding applies the same XOR to undo it. Recognition checks the framing
 * words first and only then hands exactly one tail's length to decoding.
 */
#include "pck/pck_tail.h"

#include <algorithm>

#include "core/error.h"
#include "core/little_endian.h"

namespace {

// With key1 = -2, version 3 gives 0xFFFFFFFFFFFFFFFE, while the unsigned cast for version 2 stops
// at 0xFFFFFFFE.
std::uint64_t offsetMask(int version, std::int32_t key1) {
    if (version == 3) return static_cast<std::uint64_t>(static_cast<std::int64_t>(key1));
    return static_cast<std::uint32_t>(key1);
}

}  // namespace

Bytes PckTail::encode(std::int32_t key1) const {
    const PckTailLayout& l = pckTailLayout(version);
    // The zero fill supplies the zero words and the description's padding, which nothing below
    // writes.
    Bytes tail(l.length, 0);
    const auto v = static_cast<std::uint16_t>(version);
    storeLe(tail.data(), 4, kPckTailGuard);
    storeLe(tail.data() + 4, 2, v);
    storeLe(tail.data() + 6, 2, 2);
    storeLe(tail.data() + l.tableOffset, l.offsetWidth, static_cast<std::uint64_t>(tableOffset) ^ offsetMask(version, key1));
    std::copy(kPckDescription.begin(), kPckDescription.end(), tail.begin() + static_cast<std::ptrdiff_t>(l.description));
    storeLe(tail.data() + l.endGuard, 4, kPckTailEndGuard);
    storeLe(tail.data() + l.count, 4, static_cast<std::uint32_t>(count));
    storeLe(tail.data() + l.version, 2, v);
    storeLe(tail.data() + l.version + 2, 2, 2);
    return tail;
}

PckTail PckTail::decode(ByteView tail, int version, std::int32_t key1) {
    const PckTailLayout& l = pckTailLayout(version);
    // This exact length test keeps the fixed-position loads below inside the view.
    if (tail.size() != l.length) throw LauncherError("binary read out of range");
    PckTail out;
    out.version = version;
    out.count = static_cast<std::int32_t>(loadLe(tail.data() + l.count, 4));
    const std::uint64_t masked = loadLe(tail.data() + l.tableOffset, l.offsetWidth) ^ offsetMask(version, key1);
    out.tableOffset = version == 3 ? static_cast<std::int64_t>(masked) : static_cast<std::int64_t>(masked & 0xFFFFFFFFu);
    return out;
}

std::optional<PckTail> PckTail::recognise(const std::uint8_t* p, std::size_t available, std::int32_t key1) {
    // Cheapest tests first: the scan calls this at every byte 0xEE of a file.
    if (available < kPckTailLayoutV2.length || loadLe(p, 4) != kPckTailGuard) return std::nullopt;
    const auto version = static_cast<std::int16_t>(loadLe(p + 4, 2));
    if ((version != 2 && version != 3) || loadLe(p + 6, 2) != 2) return std::nullopt;
    const PckTailLayout& l = pckTailLayout(version);
    // The first length test covered only the shorter layout: 284 available bytes pass it, yet a
    // version 3 tail needs 288.
    if (available < l.length || loadLe(p + l.endGuard, 4) != kPckTailEndGuard) return std::nullopt;
    if (static_cast<std::int16_t>(loadLe(p + l.version, 2)) != version || loadLe(p + l.version + 2, 2) != 2)
        return std::nullopt;
    return decode(ByteView(p, l.length), version, key1);
}

void PckTail::setTableOffset(std::span<std::uint8_t> tail, int version, std::int64_t tableOffset, std::int32_t key1) {
    const PckTailLayout& l = pckTailLayout(version);
    // The lengths differ by version, so a tail paired with the other version throws before a byte
    // changes.
    if (tail.size() != l.length) throw LauncherError("binary write out of range");
    storeLe(tail.data() + l.tableOffset, l.offsetWidth,
            static_cast<std::uint64_t>(tableOffset) ^ offsetMask(version, key1));
}
