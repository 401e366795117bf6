/*
 * Checks the MD5 helpers on buffers and on files against fixed digests, written as upper-case hex
 * because md5Hex and md5HexFile return that form. The file tests write their input into a TempDir
 * first and pass the path through platform::enginePath. Further tests cover a missing file,
 * hashing on several threads at once and sameMd5.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/error.h"
#include "core/md5.h"
#include "platform/std_filesystem.h"
#include "support/temp_dir.h"

namespace {

using LegacyFormat::md5Hex;
using LegacyFormat::md5HexFile;

TEST(Md5, Rfc1321Suite) {
    const std::pair<const char*, const wchar_t*> suite[] = {
        {"", L"D41D8CD98F00B204E9800998ECF8427E"},
        {"a", L"0CC175B9C0F1B6A831C399E269772661"},
        {"abc", L"900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", L"F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", L"C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", L"D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         L"57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& [input, digest] : suite) EXPECT_EQ(md5Hex(bytesOf(input)), digest) << input;
}

TEST(Md5, BufferLargerThanOneHashingCall) {
    // 17 MiB is fed as a 16 MiB piece and a 1 MiB piece.
    EXPECT_EQ(md5Hex(Bytes(17u << 20, 0)), L"E3D91B615096B8265B58C5D0EFAD4254");
}

TEST(Md5, FileDigestsMatchAcrossBlockBoundaries) {
    TempDir dir;
    // Three bytes past 1 MiB, so the data does not end on a 64-byte MD5 block.
    Bytes data((1u << 20) + 3);
    // The pattern repeats every 251 bytes, which does not divide a power of two, so neighbouring
    // blocks differ and a skipped or repeated one would change the digest.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 % 251);
    writeAllBytes(dir.path / "a.bin", data);
    writeAllBytes(dir.path / "empty.bin", {});
    EXPECT_EQ(md5HexFile(platform::enginePath(dir.path / "a.bin")), L"98FC2264EBA9AE2F856CBD0B819B2E50");
    // An empty file gives the same digest as the empty string in the suite above.
    EXPECT_EQ(md5HexFile(platform::enginePath(dir.path / "empty.bin")), L"D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Md5, MissingFileFailsBeforeHashing) {
    TempDir dir;
    try {
        md5HexFile(platform::enginePath(dir.path / "missing.bin"));
        FAIL() << "no error";
    } catch (const LauncherError& e) {
        EXPECT_STREQ(e.what(), "file open failed");
    }
}

TEST(Md5, ThreadsDigestInParallel) {
    std::vector<std::thread> threads;
    // Sized before the threads start: each thread writes only its own element and the vector never
    // moves, so no lock is needed.
    std::vector<Md5Digest> results(8);
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 50; ++i) results[t] = md5Hex(bytesOf("abc"));
        });
    for (auto& th : threads) th.join();
    // The results are read only after every join, when no thread can still be writing them.
    for (const auto& r : results) EXPECT_EQ(r, L"900150983CD24FB0D6963F7D28E17F72");
}

TEST(Md5, ComparisonIgnoresCase) {
    EXPECT_TRUE(sameMd5(L"900150983cd24fb0d6963f7d28e17f72", L"900150983CD24FB0D6963F7D28E17F72"));
    EXPECT_FALSE(sameMd5(L"900150983CD24FB0D6963F7D28E17F73", L"900150983CD24FB0D6963F7D28E17F72"));
}

}  // namespace
