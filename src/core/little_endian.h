#pragma once
// Little-endian integers in byte buffers: every binary format the launcher
// reads or writes (archives and their tails, the rollback journal, the
// recovery bundle, a new launcher's PE header) stores them so, on any host.
//
// Two kinds. The pointer forms check nothing: the caller has already tested
// that `width` bytes (1 to 8) are there, as a parser that checks a record's
// length once does. The buffer forms check the field against the buffer and
// raise LauncherError "binary read out of range" / "binary write out of
// range" when it does not fit.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/bytes.h"
#include "core/error.h"

inline std::uint64_t loadLe(const std::uint8_t* p, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

inline void storeLe(std::uint8_t* p, std::size_t width, std::uint64_t value) {
    for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void appendLe(Bytes& out, std::size_t width, std::uint64_t value) {
    out.resize(out.size() + width);
    storeLe(out.data() + out.size() - width, width, value);
}

// loadLe(p, 8) as one load, for the decoder's and the checksum's inner loops.
inline std::uint64_t load64le(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = loadLe(p, 8);
    return v;
}

inline std::uint64_t readLe(ByteView buffer, std::size_t at, std::size_t width) {
    if (at > buffer.size() || buffer.size() - at < width) throw LauncherError("binary read out of range");
    return loadLe(buffer.data() + at, width);
}
inline std::uint16_t readLe16(ByteView buffer, std::size_t at) {
    return static_cast<std::uint16_t>(readLe(buffer, at, 2));
}
inline std::uint32_t readLe32(ByteView buffer, std::size_t at) {
    return static_cast<std::uint32_t>(readLe(buffer, at, 4));
}
inline std::uint64_t readLe64(ByteView buffer, std::size_t at) { return readLe(buffer, at, 8); }

inline void writeLe(std::span<std::uint8_t> buffer, std::size_t at, std::size_t width, std::uint64_t value) {
    if (at > buffer.size() || buffer.size() - at < width) throw LauncherError("binary write out of range");
    storeLe(buffer.data() + at, width, value);
}
inline void writeLe16(std::span<std::uint8_t> buffer, std::size_t at, std::uint16_t value) {
    writeLe(buffer, at, 2, value);
}
inline void writeLe32(std::span<std::uint8_t> buffer, std::size_t at, std::uint32_t value) {
    writeLe(buffer, at, 4, value);
}
inline void writeLe64(std::span<std::uint8_t> buffer, std::size_t at, std::uint64_t value) {
    writeLe(buffer, at, 8, value);
}
