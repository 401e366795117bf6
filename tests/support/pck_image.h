/*
 * Builds PCK archive images in memory and writes them out as part files. Chained member() calls on
 * a PckBuilder place data at increasing offsets and queue one table record each; build() then adds
 * the header, table and tail, whose fields depend on where the data ended. The resulting PckImage
 * is flattened for in-memory use or goes through writeImage to disk, where openDefault opens it
 * with the default keys. The other helpers supply stored names, member sources and repeatable
 * content.
 */
#pragma once
// Archives built byte by byte for the PCK tests, independent of the code under
// test, and written to disk with untouched ranges left sparse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/zlib.h"
#include "pck/pck_archive.h"
#include "platform/files.h"
#include "platform/text.h"

// The settings' default keys; Key1 has its top bit set.
constexpr std::uint32_t kKey1 = 3141592653u;
constexpr std::uint32_t kKey2 = 1732050807u;

// Little-endian whatever the host's byte order: 0x1234 is stored as 34 12. The buffer must already
// reach past the field, since nothing here grows it.
inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    for (int i = 0; i < 2; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void append32(Bytes& b, std::uint32_t v) {
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, v);
}

// Logical bytes of an archive as pieces at offsets, so that a member can sit
// near the 2 GiB part boundary without building gigabytes in memory.
struct PckImage {
    std::vector<std::pair<std::int64_t, Bytes>> pieces;
    // This and the two fields below stay 0 until build() fills them in; tail is the size of the
    // tail, not its offset.
    std::int64_t length = 0;
    std::int64_t tableOffset = 0;
    std::int64_t tail = 0;

    // Only for archives that fit in memory.
    Bytes flat() const {
        // Starts as zeros, so gaps between pieces read as they do in the file written by
        // writeImage.
        Bytes out(static_cast<std::size_t>(length));
        for (const auto& [at, bytes] : pieces)
            std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        return out;
    }
};

// Test-only writer of the on-disk format, kept apart from the code under test.
struct PckBuilder {
    int version = 2;
    std::uint32_t key1 = kKey1;
    std::uint32_t key2 = kKey2;
    bool zeroExtendedMask = false;  // the v3 offset masked the wrong way
    // Offset of the next member's data, starting right behind the header. Raising it before a
    // member() call leaves a gap without allocating it.
    std::int64_t dataPos;
    std::vector<Bytes> records;
    PckImage image;

    explicit PckBuilder(int v) : version(v), dataPos(v == 3 ? 12 : 8) {}

    static Bytes plainRecord(int version, const std::string& name, std::uint64_t offset, std::int32_t size,
                             std::int32_t stored) {
        // The name fills the first 260 bytes. Version 3 has a 64-bit offset, which starts at 264
        // and so leaves 260 to 263 zero; version 2 has a 32-bit offset directly at 260. The bytes
        // behind the stored size stay zero in both.
        Bytes r(version == 3 ? 288 : 276, 0);
        std::copy(name.begin(), name.end(), r.begin());
        if (version == 3) {
            put64(r, 264, offset);
            put32(r, 272, static_cast<std::uint32_t>(size));
            put32(r, 276, static_cast<std::uint32_t>(stored));
        } else {
            put32(r, 260, static_cast<std::uint32_t>(offset));
            put32(r, 264, static_cast<std::uint32_t>(size));
            put32(r, 268, static_cast<std::uint32_t>(stored));
        }
        return r;
    }

    // `name` is the stored (code page 936) name.
    PckBuilder& member(const std::string& name, const Bytes& data, bool compressData = false,
                       bool zlibRecord = false) {
        // Like the game's tools: compressed only where that saves space.
        Bytes stored = compressData ? deflateZlib(data) : data;
        // Equality counts as no gain, so a raw member has equal size and stored size, and a
        // compressed one is strictly smaller. Empty data is therefore stored raw too.
        if (stored.size() >= data.size()) stored = data;
        const Bytes plain = plainRecord(version, name, static_cast<std::uint64_t>(dataPos),
                                        static_cast<std::int32_t>(data.size()),
                                        static_cast<std::int32_t>(stored.size()));
        image.pieces.emplace_back(dataPos, stored);
        dataPos += static_cast<std::int64_t>(stored.size());
        // Compressing the record is independent of compressing the data; the table later carries
        // the length of whichever form is kept here.
        records.push_back(zlibRecord ? deflateZlib(plain) : plain);
        return *this;
    }

    // The tail as the game's tools write it.
    static Bytes tailBytes(int version, std::uint32_t key1, std::uint64_t tableOffset, std::uint32_t count,
                           bool zeroExtendedMask = false) {
        Bytes tail(version == 3 ? 288 : 280, 0);
        const std::string description = "Angelica File Package, Perfect World.";
        put32(tail, 0, 0xFDFDFEEE);
        put16(tail, 4, static_cast<std::uint16_t>(version));
        put16(tail, 6, 2);
        const std::size_t descriptionAt = version == 3 ? 20 : 16;
        std::copy(description.begin(), description.end(), tail.begin() + static_cast<std::ptrdiff_t>(descriptionAt));
        if (version == 3) {
            // Key1 is widened as a signed number: 0xBB40E64D becomes 0xFFFFFFFFBB40E64D, so the
            // upper half of the offset is inverted as well. Zero extension would leave that half
            // unmasked. For a key with a clear top bit both ways agree.
            const std::uint64_t mask = zeroExtendedMask ? std::uint64_t{key1}
                                                        : static_cast<std::uint64_t>(static_cast<std::int64_t>(
                                                              static_cast<std::int32_t>(key1)));
            put64(tail, 8, tableOffset ^ mask);
            put32(tail, 272, 0xF00DBEEF);
        } else {
            put32(tail, 8, static_cast<std::uint32_t>(tableOffset) ^ key1);
            put32(tail, 268, 0xF00DBEEF);
        }
        // These last fields sit at fixed distances from the end, so they serve both tail sizes.
        put32(tail, tail.size() - 8, count);
        put16(tail, tail.size() - 4, static_cast<std::uint16_t>(version));
        put16(tail, tail.size() - 2, 2);
        return tail;
    }

    // Call once, after the last member(), since it adds header, table and tail to the pieces.
    // Version 2 with one raw 5-byte member and a plain record: data at 8, table at 13 with 8 + 276
    // bytes, tail at 297, length 577.
    PckBuilder& build() {
        Bytes header(version == 3 ? 12 : 8, 0);
        put32(header, 0, kPckSignature);
        image.pieces.insert(image.pieces.begin(), {0, header});
        image.tableOffset = dataPos;
        Bytes table;
        for (const Bytes& r : records) {
            // The same length goes in twice under different keys, so a reader can unmask both and
            // compare. A plain version 2 record of 276 bytes gives 0x114 ^ 0xBB40E64D = 0xBB40E759
            // first.
            append32(table, static_cast<std::uint32_t>(r.size()) ^ key1);
            append32(table, static_cast<std::uint32_t>(r.size()) ^ key2);
            table.insert(table.end(), r.begin(), r.end());
        }
        image.pieces.emplace_back(dataPos, table);
        image.tail = version == 3 ? 288 : 280;
        const Bytes tail = tailBytes(version, key1, static_cast<std::uint64_t>(image.tableOffset),
                                     static_cast<std::uint32_t>(records.size()), zeroExtendedMask);
        image.length = dataPos + static_cast<std::int64_t>(table.size()) + image.tail;
        image.pieces.emplace_back(image.length - image.tail, tail);
        // The length is known only now, so it is patched into the header, which was inserted as
        // the front piece.
        if (version == 3) put64(image.pieces.front().second, 4, static_cast<std::uint64_t>(image.length));
        else put32(image.pieces.front().second, 4, static_cast<std::uint32_t>(image.length));
        return *this;
    }
};

// Writes the image across part files; untouched ranges stay sparse.
inline void writeImage(const std::wstring& path, const PckImage& image) {
    for (std::int64_t n = 0; pckPartBase(n) < image.length; ++n) {
        platform::File file = platform::openFile(pckPartPath(path, static_cast<std::int32_t>(n)),
                                                 {platform::FileAccess::ReadWrite, platform::kShareNone,
                                                  platform::FileCreate::CreateAlways, platform::kHintNone});
        ASSERT_TRUE(file.isOpen());
        const std::int64_t partSize = std::min(pckPartCapacity(n), image.length - pckPartBase(n));
        // Set to full size first, so the part has its right length even where no piece reaches its
        // end.
        ASSERT_TRUE(platform::setFileSize(file, static_cast<std::uint64_t>(partSize)));
        for (const auto& [at, bytes] : image.pieces) {
            for (std::size_t i = 0; i < bytes.size();) {
                const PckPartPosition where = pckPartPosition(at + static_cast<std::int64_t>(i));
                // Cut at the part's end: a 10-byte piece starting 3 bytes before it becomes 3
                // bytes here and 7 in the next part. Every pass walks all cuts but writes only
                // those of part n.
                const std::size_t piece = static_cast<std::size_t>(
                    std::min<std::int64_t>(pckPartCapacity(where.part) - where.local,
                                           static_cast<std::int64_t>(bytes.size() - i)));
                if (where.part == n) {
                    ASSERT_TRUE(
                        platform::writeAt(file, static_cast<std::uint64_t>(where.local), bytes.data() + i, piece));
                }
                i += piece;
            }
        }
    }
}

inline std::unique_ptr<PckArchive> openDefault(const std::wstring& path, bool writable = false,
                                               std::int64_t snapshot = 0) {
    // The cast keeps Key1's bits but makes it negative, matching the sign extension in tailBytes.
    return PckArchive::open(path, static_cast<std::int32_t>(kKey1), kKey2, writable, snapshot);
}

// A failed conversion marks the test as failed but does not stop it; the caller still gets
// whatever is in the result.
inline std::string gbk(const std::wstring& text) {
    std::string out;
    EXPECT_TRUE(platform::wideToCp936(text, out));
    return out;
}

inline Bytes copyOf(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

// A stored name zero-padded to the 260 bytes of its field.
inline Bytes nameFieldOf(const std::string& name) {
    // The name must not be longer than the field, as the copy has no bound of its own.
    Bytes field(kPckNameFieldSize, 0);
    std::copy(name.begin(), name.end(), field.begin());
    return field;
}

// A member's new content read from `bytes`, which must outlive it.
inline PckMemberSource sourceOf(const Bytes& bytes) {
    // The callback does no range check: offset plus count must stay within the size given here.
    return {bytes.size(), [&bytes](std::uint64_t offset, std::uint8_t* out, std::size_t count) {
                std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), count, out);
            }};
}

inline Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    // The shifted index breaks the 256-byte period of i * 7: with seed 0, byte 0 is 0 but byte 256
    // is 8. Seeds that differ in their low 8 bits give different bytes at every index.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) ^ (i >> 5));
    return b;
}

// Bytes no deflate coder shortens (xorshift32): zlib makes them longer.
inline Bytes noise(std::size_t n) {
    Bytes b(n);
    // The fixed start makes every run produce the same bytes. It must not be zero, because
    // xorshift would then yield zeros forever.
    std::uint32_t x = 2463534242u;
    for (std::uint8_t& byte : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}
