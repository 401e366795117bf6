// Windows sharing rules that only the real system (or Wine) enforces.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/atomic_file.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "support/file_holder.h"
#include "support/temp_dir.h"

namespace {

int filesIn(const std::filesystem::path& folder) {
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
    return files;
}

TEST(AtomicFileWin32, TargetHeldWithoutDeleteSharingFailsAndLeavesNoTemporary) {
    TempDir dir;
    const std::wstring target = dir.file(L"Launcher.exe");
    ASSERT_TRUE(writeAtomicFile(target, bytesOf("old")));
    {
        platform::File held = platform::openFile(
            target, {platform::FileAccess::Read, platform::kShareRead, platform::FileCreate::OpenExisting});
        ASSERT_TRUE(held.isOpen());
        const std::uint64_t before = platform::monotonicMs();
        EXPECT_FALSE(writeAtomicFile(target, bytesOf("new")));
        // The code the system gives for the hold is one that is waited out.
        EXPECT_TRUE(isInUseCode(platform::lastError())) << platform::lastError();
        EXPECT_GE(platform::monotonicMs() - before, 1900u);
    }
    EXPECT_EQ(readAllBytes(dir.path / "Launcher.exe"), bytesOf("old"));
    EXPECT_EQ(filesIn(dir.path), 1);
    EXPECT_TRUE(writeAtomicFile(target, bytesOf("new")));
}

// A scanner in another process that lets go of the target within a second.
TEST(AtomicFileWin32, TargetHeldByAnotherProcessForAMomentIsReplacedOnceReleased) {
    TempDir dir, probes;
    const std::filesystem::path target = dir.path / "configs.pck";
    ASSERT_TRUE(writeAtomicFile(platform::widePath(target), bytesOf("old")));
    Holder holder(target);
    // The hold is real: a single rename over the target fails.
    writeAllBytes(probes.path / "probe", bytesOf("probe"));
    EXPECT_FALSE(platform::renameReplace(platform::widePath(probes.path / "probe"), platform::widePath(target)));
    EXPECT_TRUE(isInUseCode(platform::lastError())) << platform::lastError();

    std::thread releaser([&] {
        platform::sleepMs(1000);
        holder.release();
    });
    const std::uint64_t before = platform::monotonicMs();
    const bool written = writeAtomicFile(platform::widePath(target), bytesOf("new"));
    const std::uint64_t took = platform::monotonicMs() - before;
    releaser.join();
    EXPECT_TRUE(written) << platform::lastError();
    EXPECT_GE(took, 900u);  // it did meet the hold and wait
    EXPECT_EQ(readAllBytes(target), bytesOf("new"));
    EXPECT_EQ(filesIn(dir.path), 1);
}

}  // namespace
