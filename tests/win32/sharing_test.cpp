// Windows sharing rules that only the real system (or Wine) enforces.

#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "platform/error.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

TEST(AtomicFileWin32, TargetHeldWithoutDeleteSharingFailsAndLeavesNoTemporary) {
    TempDir dir;
    const std::wstring target = dir.file(L"Launcher.exe");
    ASSERT_TRUE(writeAtomicFile(target, bytesOf("old")));
    {
        platform::File held = platform::openFile(
            target, {platform::FileAccess::Read, platform::kShareRead, platform::FileCreate::OpenExisting});
        ASSERT_TRUE(held.isOpen());
        EXPECT_FALSE(writeAtomicFile(target, bytesOf("new")));
    }
    EXPECT_EQ(readAllBytes(dir.path / "Launcher.exe"), bytesOf("old"));
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path)) ++files;
    EXPECT_EQ(files, 1);
    EXPECT_TRUE(writeAtomicFile(target, bytesOf("new")));
}

}  // namespace
