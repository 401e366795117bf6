// The temporary mark of the files the launcher installs. Each is written
// under a temporary name created with FILE_ATTRIBUTE_TEMPORARY, and a rename
// keeps attributes, so the mark has to come off before the temporary takes
// its lasting name (Launcher.exe, launcher.ini, a client file). Wine keeps no
// such mark (GetFileAttributesW never reports it), so the step is seen here
// through the fault hook: when it fails, nothing is installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "settings/settings.h"
#include "support/fault_guard.h"
#include "support/temp_dir.h"

namespace {

constexpr std::uint32_t kRefused = platform::kErrorAccessDenied;

// Fails taking the mark off any file whose name contains `part`.
platform::FileFaultHook refuseMarkOf(const std::wstring& part) {
    return [part](platform::FileOp op, const std::wstring& path) -> std::uint32_t {
        return op == platform::FileOp::SetAttributes && path.find(part) != std::wstring::npos ? kRefused : 0u;
    };
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AttributesWin32, ATemporaryThatKeepsItsMarkIsNotInstalled) {
    TempDir dir;
    const std::wstring launcher = dir.file(L"Launcher.exe");
    ASSERT_TRUE(writeAtomicFile(launcher, bytesOf("old")));
    {
        FaultGuard fault(refuseMarkOf(L"Launcher.exe.vornela_tmp_"));
        EXPECT_FALSE(writeAtomicFile(launcher, bytesOf("new")));
        EXPECT_EQ(platform::lastError(), kRefused);
    }
    EXPECT_EQ(readAllBytes(dir.path / "Launcher.exe"), bytesOf("old"));

    // In a batch only the file whose mark stays is left out.
    const std::vector<std::wstring> targets = {dir.file(L"a.txt"), dir.file(L"b.txt"), dir.file(L"c.txt")};
    std::vector<PendingFile> pending(targets.size());
    std::vector<PendingFile*> batch;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        ASSERT_TRUE(writeAtomicFile(targets[i], bytesOf("old")));
        ASSERT_TRUE(beginPendingFile(targets[i], pending[i]));
        ASSERT_TRUE(appendPendingFile(pending[i], reinterpret_cast<const std::uint8_t*>("new"), 3));
        batch.push_back(&pending[i]);
    }
    std::vector<bool> committed;
    {
        FaultGuard fault(refuseMarkOf(L"b.txt.vornela_tmp_"));
        committed = commitPendingFiles(batch);
    }
    EXPECT_EQ(committed, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(readAllBytes(dir.path / "a.txt"), bytesOf("new"));
    EXPECT_EQ(readAllBytes(dir.path / "b.txt"), bytesOf("old"));
    EXPECT_EQ(readAllBytes(dir.path / "c.txt"), bytesOf("new"));

    const LauncherSettings settings = loadSettings(platform::widePath(dir.path));
    const Bytes ini = readAllBytes(dir.path / "launcher.ini");
    LauncherSettings changed = settings;
    changed.LauncherVer = 2;
    {
        FaultGuard fault(refuseMarkOf(L"launcher.ini.tmp_"));
        EXPECT_THROW(saveSettings(changed), LauncherError);
    }
    EXPECT_EQ(readAllBytes(dir.path / "launcher.ini"), ini);

    EXPECT_EQ(namesIn(dir.path), (std::vector<std::string>{"Launcher.exe", "a.txt", "b.txt", "c.txt", "launcher.ini"}));
}

}  // namespace
