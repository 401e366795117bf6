/*
 * Each base is paired by index with a count of extra bits that carry the remainder above it; the
 * encoder's scan for the last base not above a value needs the bases ascending.
 */
#pragma once
// The length and distance tables of deflate (RFC 1951, 3.2.5), shared by the
// decoder and the encoder.

#include <cstdint>

namespace deflate_format {

// Length 14 takes index 9 (base 13), so symbol 266 and one extra bit set to 1; 258 has its own
// last entry.
inline constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                         33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// The last code's 13 bits reach 24577 + 8191 = 32768, exactly the encoder's window.
inline constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

}  // namespace deflate_format
