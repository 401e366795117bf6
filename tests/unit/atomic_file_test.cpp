#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "support/fault_guard.h"
#include "support/temp_dir.h"

namespace {

// Names in the folder other than the expected ones: leftovers of a failed write.
std::vector<std::string> strayFiles(const TempDir& dir, const std::vector<std::string>& expected) {
    std::vector<std::string> stray;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && std::find(expected.begin(), expected.end(), name) == expected.end())
            stray.push_back(name);
    }
    return stray;
}

TEST(AtomicFile, WritesReplacesAndCreatesFolders) {
    TempDir dir;
    const std::wstring target = dir.file(L"sub/deeper/файл.bin");
    ASSERT_TRUE(writeAtomicFile(target, bytesOf("first")));
    EXPECT_EQ(readAllBytes(platform::fsPath(target)), bytesOf("first"));
    ASSERT_TRUE(writeAtomicFile(target, Bytes{}));
    EXPECT_EQ(readAllBytes(platform::fsPath(target)), Bytes{});
    Bytes big((16u << 20) + 12345);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i >> 7);
    ASSERT_TRUE(writeAtomicFile(target, big));
    EXPECT_EQ(readAllBytes(platform::fsPath(target)), big);
    EXPECT_TRUE(strayFiles(dir, {platform::fsPath(L"файл.bin").string()}).empty());
}

TEST(AtomicFile, FailedStepLeavesOldFileAndNoTemporary) {
    for (const platform::FileOp failing : {platform::FileOp::Write, platform::FileOp::Flush, platform::FileOp::Move}) {
        TempDir dir;
        const std::wstring target = dir.file(L"a.txt");
        ASSERT_TRUE(writeAtomicFile(target, bytesOf("old")));
        {
            FaultGuard fault(failEvery(failing, platform::kErrorDiskFull));
            EXPECT_FALSE(writeAtomicFile(target, bytesOf("new content")));
            EXPECT_EQ(platform::lastError(), platform::kErrorDiskFull) << static_cast<int>(failing);
        }
        EXPECT_EQ(readAllBytes(platform::fsPath(target)), bytesOf("old"));
        EXPECT_TRUE(strayFiles(dir, {"a.txt"}).empty()) << static_cast<int>(failing);
    }
}

std::uint64_t msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// What a virus scanner holding the file does to the rename over it: a
// sharing violation or access denied for a moment is waited out; one that
// lasts past the limit, or any other code, fails as a single attempt would.
TEST(AtomicFile, ReplaceOfAHeldFileIsRetriedForTwoSeconds) {
    constexpr int kForever = 1 << 30;
    const struct Case {
        std::uint32_t code;
        int failures;  // attempts that fail before the rename goes through
    } cases[] = {
        {platform::kErrorSharingViolation, 4},
        {platform::kErrorAccessDenied, 4},
        {platform::kErrorSharingViolation, kForever},
        {platform::kErrorAccessDenied, kForever},
        {platform::kErrorDiskFull, kForever},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << c.code << " failures " << c.failures);
        TempDir dir;
        const std::wstring target = dir.file(L"a.txt");
        ASSERT_TRUE(writeAtomicFile(target, bytesOf("old")));
        int attempts = 0;
        bool written = false;
        const auto start = std::chrono::steady_clock::now();
        {
            FaultGuard fault([&](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
                if (op != platform::FileOp::Move || path != target) return 0;
                return ++attempts <= c.failures ? c.code : 0;
            });
            written = writeAtomicFile(target, bytesOf("new content"));
            if (!written) {
                EXPECT_EQ(platform::lastError(), c.code);
            }
        }
        const std::uint64_t took = msSince(start);
        const bool held = c.code != platform::kErrorDiskFull;
        EXPECT_EQ(written, c.failures != kForever);
        EXPECT_EQ(readAllBytes(platform::fsPath(target)), bytesOf(written ? "new content" : "old"));
        EXPECT_TRUE(strayFiles(dir, {"a.txt"}).empty());
        if (written) {
            EXPECT_EQ(attempts, c.failures + 1);
        } else if (!held) {
            EXPECT_EQ(attempts, 1);
            EXPECT_LT(took, 1000u);
        } else {
            EXPECT_GE(took, 1900u);
            EXPECT_LT(took, 10000u);
            // Pauses of 10, 20, 40, 80, 160 and then 250 ms make 13 attempts
            // in 2 s; pauses that did not grow would make a hundred or more.
            EXPECT_GE(attempts, 4);
            EXPECT_LE(attempts, 16);
        }
    }
}

TEST(AtomicFile, ExistingTemporaryNamesAreSkippedUpToSixteen) {
    TempDir dir;
    const std::wstring target = dir.file(L"a.txt");
    for (const auto& [taken, ok] : {std::pair{15, true}, std::pair{16, false}}) {
        int opens = 0;
        FaultGuard fault([&opens, taken = taken](platform::FileOp op, const std::wstring& path) {
            if (op != platform::FileOp::Open || path.find(L".vornela_tmp_") == std::wstring::npos) return 0u;
            return ++opens <= taken ? static_cast<std::uint32_t>(platform::kErrorFileExists) : 0u;
        });
        EXPECT_EQ(writeAtomicFile(target, bytesOf("x")), ok);
        EXPECT_EQ(opens, ok ? taken + 1 : 16);
    }
    int opens = 0;
    FaultGuard denied([&opens](platform::FileOp op, const std::wstring&) {
        if (op != platform::FileOp::Open) return 0u;
        ++opens;
        return static_cast<std::uint32_t>(platform::kErrorAccessDenied);
    });
    EXPECT_FALSE(writeAtomicFile(target, bytesOf("y")));
    EXPECT_EQ(opens, 1);  // any other creation failure ends at once
}

TEST(AtomicFile, UncreatableFolderRaisesCreateDirectories) {
    TempDir dir;
    writeAllBytes(dir.path / "blocker", bytesOf("a file, not a folder"));
    try {
        writeAtomicFile(dir.file(L"blocker/child/a.txt"), bytesOf("x"));
        FAIL() << "no error";
    } catch (const platform::FileSystemError& e) {
        EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos) << e.what();
    }
}

// Each target written with "old", then a pending file of "new <i>" for each.
void stageBatch(const std::vector<std::wstring>& targets, std::vector<PendingFile>& pending,
                std::vector<PendingFile*>& batch) {
    for (const std::wstring& target : targets) ASSERT_TRUE(writeAtomicFile(target, bytesOf("old")));
    for (std::size_t i = 0; i < targets.size(); ++i) {
        ASSERT_TRUE(beginPendingFile(targets[i], pending[i]));
        const Bytes content = bytesOf("new " + std::to_string(i));
        ASSERT_TRUE(appendPendingFile(pending[i], content.data(), content.size()));
        batch.push_back(&pending[i]);
    }
}

// A batch in two folders where one file's flush and another's rename fail:
// those two keep their old content, every other file has its new one, and
// no temporary file is left.
TEST(AtomicFile, BatchCommitKeepsEachFilesOwnOutcome) {
    TempDir dir;
    const std::vector<std::wstring> targets = {dir.file(L"a/1.bin"), dir.file(L"a/2.bin"), dir.file(L"b/3.bin"),
                                               dir.file(L"b/4.bin"), dir.file(L"a/5.bin")};
    std::vector<PendingFile> pending(targets.size());
    std::vector<PendingFile*> batch;
    ASSERT_NO_FATAL_FAILURE(stageBatch(targets, pending, batch));
    int flushes = 0;
    std::vector<std::wstring> folderFlushes;
    std::vector<bool> committed;
    {
        FaultGuard fault([&](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
            if (op == platform::FileOp::Flush && ++flushes == 2) return platform::kErrorDiskFull;
            if (op == platform::FileOp::Move && path == targets[3]) return platform::kErrorAccessDenied;
            if (op == platform::FileOp::FolderFlush) folderFlushes.push_back(path);
            return 0;
        });
        committed = commitPendingFiles(batch);
    }
    EXPECT_EQ(committed, (std::vector<bool>{true, false, true, false, true}));
    for (std::size_t i = 0; i < targets.size(); ++i)
        EXPECT_EQ(readAllBytes(platform::fsPath(targets[i])),
                  committed[i] ? bytesOf("new " + std::to_string(i)) : bytesOf("old"))
            << i;
    EXPECT_TRUE(strayFiles(dir, {"1.bin", "2.bin", "3.bin", "4.bin", "5.bin"}).empty());
#ifndef _WIN32
    // Each folder once, after its renames (Windows logs them without a flush).
    EXPECT_EQ(folderFlushes, (std::vector<std::wstring>{dir.file(L"a"), dir.file(L"b")}));
#endif
}

// A write-back error that comes up while the batch writes its file system
// back is told only to the file's own flush: syncfs reports none before
// Linux 5.8, and later only errors newer than the file it was called on. The
// file with the error fails, whether the batch pass itself went through or
// not; the others are committed.
TEST(AtomicFile, BatchCommitFailsAFileWhoseWriteBackFailed) {
    for (const bool volumeFlushFails : {false, true}) {
        TempDir dir;
        const std::vector<std::wstring> targets = {dir.file(L"1.bin"), dir.file(L"2.bin"), dir.file(L"3.bin")};
        std::vector<PendingFile> pending(targets.size());
        std::vector<PendingFile*> batch;
        ASSERT_NO_FATAL_FAILURE(stageBatch(targets, pending, batch));
#ifdef _WIN32
        bool wroteBack = true;  // no batch pass: each file is flushed on its own
#else
        bool wroteBack = false;
#endif
        int flushesAfter = 0;
        std::vector<bool> committed;
        {
            FaultGuard fault([&](platform::FileOp op, const std::wstring&) -> std::uint32_t {
                if (op == platform::FileOp::VolumeFlush) {
                    wroteBack = true;
                    return volumeFlushFails ? std::uint32_t{platform::kErrorIoDevice} : 0u;
                }
                if (op == platform::FileOp::Flush && wroteBack && ++flushesAfter == 2) return platform::kErrorIoDevice;
                return 0;
            });
            committed = commitPendingFiles(batch);
            EXPECT_EQ(platform::lastError(), platform::kErrorIoDevice) << volumeFlushFails;
        }
        EXPECT_EQ(committed, (std::vector<bool>{true, false, true})) << volumeFlushFails;
        for (std::size_t i = 0; i < targets.size(); ++i)
            EXPECT_EQ(readAllBytes(platform::fsPath(targets[i])),
                      committed[i] ? bytesOf("new " + std::to_string(i)) : bytesOf("old"))
                << i << " " << volumeFlushFails;
        EXPECT_TRUE(strayFiles(dir, {"1.bin", "2.bin", "3.bin"}).empty()) << volumeFlushFails;
    }
}

// Held files of one batch wait out the same two seconds, not two each, and
// one released meanwhile is committed with those that were never held.
TEST(AtomicFile, BatchCommitWaitsOnceForAllItsHeldFiles) {
    TempDir dir;
    std::vector<std::wstring> targets;
    for (int i = 0; i < 8; ++i) targets.push_back(dir.file(L"f" + std::to_wstring(i) + L".bin"));
    std::vector<PendingFile> pending(targets.size());
    std::vector<PendingFile*> batch;
    ASSERT_NO_FATAL_FAILURE(stageBatch(targets, pending, batch));
    // 0-5 stay held, 6 is let go after three attempts, 7 is never held.
    std::vector<int> attempts(targets.size(), 0);
    std::vector<bool> committed;
    const auto start = std::chrono::steady_clock::now();
    {
        FaultGuard fault([&](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
            if (op != platform::FileOp::Move) return 0;
            const auto i = static_cast<std::size_t>(std::find(targets.begin(), targets.end(), path) - targets.begin());
            ++attempts[i];
            if (i == 7 || (i == 6 && attempts[i] > 3)) return 0;
            return i % 2 == 0 ? platform::kErrorSharingViolation : platform::kErrorAccessDenied;
        });
        committed = commitPendingFiles(batch);
        EXPECT_EQ(platform::lastError(), platform::kErrorAccessDenied);  // of the last that failed, f5
    }
    const std::uint64_t took = msSince(start);
    EXPECT_GE(took, 1900u);
    EXPECT_LT(took, 10000u);  // six files waited for one after another would take 12 s
    EXPECT_EQ(committed, (std::vector<bool>{false, false, false, false, false, false, true, true}));
    EXPECT_EQ(attempts[6], 4);
    EXPECT_EQ(attempts[7], 1);
    for (std::size_t i = 0; i < targets.size(); ++i)
        EXPECT_EQ(readAllBytes(platform::fsPath(targets[i])),
                  committed[i] ? bytesOf("new " + std::to_string(i)) : bytesOf("old"))
            << i;
    EXPECT_TRUE(strayFiles(dir, {"f0.bin", "f1.bin", "f2.bin", "f3.bin", "f4.bin", "f5.bin", "f6.bin", "f7.bin"})
                    .empty());
}

TEST(AtomicFile, ConcurrentWritersInOneFolder) {
    TempDir dir;
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i)
                if (!writeAtomicFile(dir.file(L"f" + std::to_wstring(t)), bytesOf(std::to_string(i))))
                    ++failures[static_cast<std::size_t>(t)];
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0);
        EXPECT_EQ(readAllBytes(dir.path / ("f" + std::to_string(t))), bytesOf("39"));
    }
}

}  // namespace
