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

// peImage with one section holding a version resource whose file version is
// major.0.0.0, laid out as the resource compiler does: type 16, name 1,
// language 0x419, then VS_VERSIONINFO with its VS_FIXEDFILEINFO.
inline Bytes peImageWithVersion(std::uint16_t major) {
    constexpr std::size_t kOptionalSize = 0xF0, kRaw = 0x200, kRva = 0x1000, kInfo = 0x58, kInfoSize = 92;
    Bytes b = peImage({.size = kRaw + kInfo + kInfoSize});
    const std::size_t pe = 0x80, optional = pe + 24, section = optional + kOptionalSize;
    putLe(b, pe + 6, 1, 2);
    putLe(b, pe + 20, kOptionalSize, 2);
    putLe(b, optional + 112 + 16, kRva, 4);
    putLe(b, optional + 112 + 20, kInfo + kInfoSize, 4);
    for (std::size_t i = 0; i < 5; ++i) b[section + i] = static_cast<std::uint8_t>(".rsrc"[i]);
    putLe(b, section + 8, kInfo + kInfoSize, 4);
    putLe(b, section + 12, kRva, 4);
    putLe(b, section + 16, kInfo + kInfoSize, 4);
    putLe(b, section + 20, kRaw, 4);
    const auto directory = [&](std::size_t at, std::uint32_t id, std::uint32_t target) {
        putLe(b, kRaw + at + 14, 1, 2);
        putLe(b, kRaw + at + 16, id, 4);
        putLe(b, kRaw + at + 20, target, 4);
    };
    directory(0x00, 16, 0x80000018);
    directory(0x18, 1, 0x80000030);
    directory(0x30, 0x419, 0x48);
    putLe(b, kRaw + 0x48, kRva + kInfo, 4);
    putLe(b, kRaw + 0x4C, kInfoSize, 4);
    const std::size_t info = kRaw + kInfo;
    putLe(b, info, kInfoSize, 2);
    putLe(b, info + 2, 52, 2);
    const char key[] = "VS_VERSION_INFO";
    for (std::size_t i = 0; key[i] != 0; ++i) putLe(b, info + 6 + 2 * i, static_cast<std::uint8_t>(key[i]), 2);
    putLe(b, info + 40, 0xFEEF04BD, 4);
    putLe(b, info + 44, 0x10000, 4);
    putLe(b, info + 48, static_cast<std::uint32_t>(major) << 16, 4);
    putLe(b, info + 56, static_cast<std::uint32_t>(major) << 16, 4);
    return b;
}
