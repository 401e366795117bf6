#pragma once
// The tail at the logical end of every archive: where the file table starts
// and how many records it holds, framed by guard and version words. One codec
// for everything that reads, writes or searches for a tail.
//
// Field offsets from the first byte of the tail (all little-endian):
//
//   field                              v2    v3   width
//   guard 0xFDFDFEEE                    0     0   4
//   format version                      4     4   2
//   the word 2                          6     6   2
//   table offset ^ Key1 mask            8     8   4 (v2), 8 (v3)
//   zero                               12    16   4
//   description, zero-padded           16    20   252
//   guard 0xF00DBEEF                  268   272   4
//   zero                                -   276   4
//   record count                      272   280   4
//   format version                    276   284   2
//   the word 2                        278   286   2
//   (tail length T)                   280   288
//
// The v3 mask is Key1 widened as a signed value: a key with its top bit set
// masks the upper half of the offset with ones, as the game's tools do.
// A reader takes only the version, the count and the table offset; guards,
// description and zero words are written as shown and tested only by the
// recovery scan, which looks for tails inside damaged files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.h"

struct PckTailLayout {
    std::size_t length;       // T
    std::size_t tableOffset;  // the masked table offset
    std::size_t offsetWidth;
    std::size_t description;
    std::size_t endGuard;
    std::size_t count;
    std::size_t version;     // the second version word; the first is at 4
};

inline constexpr std::uint32_t kPckTailGuard = 0xFDFDFEEE;
inline constexpr std::uint32_t kPckTailEndGuard = 0xF00DBEEF;
inline constexpr std::string_view kPckDescription = "Angelica File Package, Perfect World.";
inline constexpr std::size_t kPckDescriptionField = 252;
inline constexpr PckTailLayout kPckTailLayoutV2{280, 8, 4, 16, 268, 272, 276};
inline constexpr PckTailLayout kPckTailLayoutV3{288, 8, 8, 20, 272, 280, 284};
inline constexpr std::size_t kPckLongestTail = 288;

// The layouts follow from the table above: each field ends where the next
// begins (a zero word after the offset, one more before the v3 count).
constexpr bool pckTailLayoutIsContiguous(const PckTailLayout& l, std::size_t zeroBeforeCount) {
    return l.tableOffset + l.offsetWidth + 4 == l.description &&
           l.description + kPckDescriptionField == l.endGuard && l.endGuard + 4 + zeroBeforeCount == l.count &&
           l.count + 4 == l.version && l.version + 4 == l.length;
}
static_assert(pckTailLayoutIsContiguous(kPckTailLayoutV2, 0));
static_assert(pckTailLayoutIsContiguous(kPckTailLayoutV3, 4));
static_assert(kPckTailLayoutV2.offsetWidth == 4 && kPckTailLayoutV3.offsetWidth == 8);
static_assert(kPckDescription.size() < kPckDescriptionField);
static_assert(kPckLongestTail == kPckTailLayoutV3.length && kPckTailLayoutV2.length < kPckLongestTail);

// Version 2 or 3 (anything else is taken as 2: callers test the version first).
constexpr const PckTailLayout& pckTailLayout(int version) {
    return version == 3 ? kPckTailLayoutV3 : kPckTailLayoutV2;
}

// Where a reader finds the version: this many bytes before the archive's end.
inline constexpr std::int64_t kPckVersionFromEnd = 4;
static_assert(kPckTailLayoutV2.length - kPckTailLayoutV2.version == kPckVersionFromEnd &&
              kPckTailLayoutV3.length - kPckTailLayoutV3.version == kPckVersionFromEnd);

struct PckTail {
    std::int32_t version = 3;
    std::int64_t tableOffset = 0;  // unmasked
    std::int32_t count = 0;        // read as signed

    // The tail as the game's tools write it.
    Bytes encode(std::int32_t key1) const;

    // The three fields a reader uses, from exactly the T bytes of a tail of
    // `version` (the version read from the archive's end).
    static PckTail decode(ByteView tail, int version, std::int32_t key1);

    // A complete tail at `p` (with `available` bytes from p on): both guards,
    // both version words (2 or 3, equal) and both words 2 in place. The count
    // and the description are not tested.
    static std::optional<PckTail> recognise(const std::uint8_t* p, std::size_t available, std::int32_t key1);

    // Sets the table offset of a tail in place, leaving every other byte.
    static void setTableOffset(std::span<std::uint8_t> tail, int version, std::int64_t tableOffset,
                               std::int32_t key1);
};
