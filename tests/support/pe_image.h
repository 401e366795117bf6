#pragma once
// The headers of a Windows executable, as much as the launcher checks of a
// new launcher: DOS header with "MZ" and the PE header offset, signature,
// machine, characteristics and the optional header's magic.

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

struct PeHeaders {
    std::uint16_t machine = 0x8664;  // x64
    std::uint16_t magic = 0x20B;     // PE32+
    std::uint16_t characteristics = 0x0022;  // executable, large-address aware
    std::size_t peOffset = 0x80;
    std::size_t size = 0x200;
};

inline void putLe(Bytes& b, std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline Bytes peImage(const PeHeaders& h = {}) {
    Bytes b(h.size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    putLe(b, 60, static_cast<std::uint32_t>(h.peOffset), 4);
    const std::size_t pe = h.peOffset;
    b[pe] = 'P';
    b[pe + 1] = 'E';
    putLe(b, pe + 4, h.machine, 2);
    putLe(b, pe + 22, h.characteristics, 2);
    putLe(b, pe + 24, h.magic, 2);
    return b;
}
