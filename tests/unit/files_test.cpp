#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/files.h"
#include "support/fault_guard.h"
#include "support/temp_dir.h"

namespace {

using platform::FileAccess;
using platform::FileCreate;
using platform::FileOpen;

constexpr FileOpen kArchiveWriter{FileAccess::ReadWrite, platform::kShareRead, FileCreate::OpenExisting,
                                  platform::kHintRandom};
constexpr FileOpen kSharedReader{FileAccess::Read, platform::kShareRead | platform::kShareWrite,
                                 FileCreate::OpenExisting, platform::kHintNone};
constexpr FileOpen kExclusiveReader{FileAccess::Read, platform::kShareRead, FileCreate::OpenExisting,
                                    platform::kHintNone};

TEST(Files, ShareModesKeepWritersApart) {
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    writeAllBytes(platform::fsPath(path), bytesOf("archive"));
    {
        platform::File writer = platform::openFile(path, kArchiveWriter);
        ASSERT_TRUE(writer.isOpen());
        platform::File second = platform::openFile(path, kArchiveWriter);
        EXPECT_FALSE(second.isOpen());
        EXPECT_EQ(platform::lastError(), platform::kErrorSharingViolation);
        EXPECT_FALSE(platform::openFile(path, kExclusiveReader).isOpen());
        EXPECT_EQ(platform::lastError(), platform::kErrorSharingViolation);
        // Truncating through a refused open would destroy the writer's data.
        EXPECT_FALSE(platform::openFile(path, {FileAccess::Write, platform::kShareRead, FileCreate::CreateAlways}).isOpen());
        EXPECT_TRUE(platform::openFile(path, kSharedReader).isOpen());
    }
    EXPECT_EQ(readAllBytes(platform::fsPath(path)), bytesOf("archive"));
    {
        platform::File reader = platform::openFile(path, kExclusiveReader);
        ASSERT_TRUE(reader.isOpen());
        EXPECT_TRUE(platform::openFile(path, kExclusiveReader).isOpen());
        EXPECT_FALSE(platform::openFile(path, kArchiveWriter).isOpen());
        EXPECT_EQ(platform::lastError(), platform::kErrorSharingViolation);
    }
    EXPECT_TRUE(platform::openFile(path, kArchiveWriter).isOpen());
}

TEST(Files, OpenFailuresCarryWin32Codes) {
    TempDir dir;
    writeAllBytes(dir.path / "a.txt", bytesOf("a"));
    struct Case {
        std::wstring path;
        FileCreate create;
        std::uint32_t code;
    };
    const Case cases[] = {
        {dir.file(L"missing.txt"), FileCreate::OpenExisting, platform::kErrorFileNotFound},
        {dir.file(L"no/such/dir/a.txt"), FileCreate::OpenExisting, platform::kErrorPathNotFound},
        {dir.file(L"a.txt"), FileCreate::CreateNew, platform::kErrorFileExists},
        {platform::widePath(dir.path), FileCreate::OpenExisting, platform::kErrorAccessDenied},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(platform::openFile(c.path, {FileAccess::ReadWrite, platform::kShareRead, c.create}).isOpen());
        EXPECT_EQ(platform::lastError(), c.code);
    }
}

TEST(Files, ReadsAndWritesAtOffsets) {
    TempDir dir;
    const std::wstring path = dir.file(L"data.bin");
    platform::File f = platform::openFile(path, {FileAccess::ReadWrite, platform::kShareRead, FileCreate::CreateNew});
    ASSERT_TRUE(f.isOpen());
    ASSERT_TRUE(platform::writeAt(f, 10, "tail", 4));
    std::uint64_t size = 0;
    ASSERT_TRUE(platform::fileSize(f, &size));
    EXPECT_EQ(size, 14u);
    char buffer[8] = {};
    std::size_t got = 0;
    ASSERT_TRUE(platform::readAt(f, 8, buffer, sizeof(buffer), &got));
    EXPECT_EQ(got, 6u);  // short only at the end of the file
    EXPECT_EQ(std::string(buffer + 2, 4), "tail");
    ASSERT_TRUE(platform::setFileSize(f, 3));
    ASSERT_TRUE(platform::readAt(f, 0, buffer, sizeof(buffer), &got));
    EXPECT_EQ(got, 3u);
    ASSERT_TRUE(platform::flushFile(f));
}

TEST(Files, ReplacingAndCopying) {
    TempDir dir;
    const std::wstring target = dir.file(L"configs.pck"), rebuilt = dir.file(L"rebuilt.pck"),
                       backup = dir.file(L"originals/configs.pck");
    std::filesystem::create_directory(dir.path / "originals");
    writeAllBytes(platform::fsPath(target), bytesOf("damaged"));
    writeAllBytes(platform::fsPath(rebuilt), bytesOf("rebuilt"));
    ASSERT_TRUE(platform::replaceWithBackup(target, rebuilt, backup));
    EXPECT_EQ(readAllBytes(platform::fsPath(target)), bytesOf("rebuilt"));
    EXPECT_EQ(readAllBytes(platform::fsPath(backup)), bytesOf("damaged"));
    EXPECT_FALSE(std::filesystem::exists(platform::fsPath(rebuilt)));
    // Putting the original back, with no backup of the copy being discarded.
    ASSERT_TRUE(platform::replaceWithBackup(target, backup, L""));
    EXPECT_EQ(readAllBytes(platform::fsPath(target)), bytesOf("damaged"));

    ASSERT_TRUE(platform::copyFileNew(target, dir.file(L"copy.pck")));
    EXPECT_EQ(readAllBytes(dir.path / "copy.pck"), bytesOf("damaged"));
    EXPECT_FALSE(platform::copyFileNew(target, dir.file(L"copy.pck")));
    EXPECT_TRUE(platform::lastError() == platform::kErrorFileExists ||
                platform::lastError() == platform::kErrorAlreadyExists);

    writeAllBytes(dir.path / "new.txt", bytesOf("new"));
    ASSERT_TRUE(platform::moveReplace(dir.file(L"new.txt"), dir.file(L"copy.pck")));
    EXPECT_EQ(readAllBytes(dir.path / "copy.pck"), bytesOf("new"));
    ASSERT_TRUE(platform::deleteFile(dir.file(L"copy.pck")));
    EXPECT_FALSE(platform::deleteFile(dir.file(L"copy.pck")));
    EXPECT_EQ(platform::lastError(), platform::kErrorFileNotFound);
}

TEST(Files, PathKindsAndNonAsciiNames) {
    TempDir dir;
    writeAllBytes(dir.path / platform::fsPath(L"Сервер.txt"), bytesOf("x"));
    std::error_code ec;
    EXPECT_EQ(platform::pathKind(dir.file(L"Сервер.txt"), ec), platform::PathKind::File);
    EXPECT_EQ(platform::pathKind(platform::widePath(dir.path), ec), platform::PathKind::Directory);
    EXPECT_EQ(platform::pathKind(dir.file(L"missing"), ec), platform::PathKind::Missing);
    EXPECT_EQ(platform::pathKind(dir.file(L"Сервер.txt/below"), ec), platform::PathKind::Missing);
    EXPECT_FALSE(ec);
    EXPECT_EQ(platform::widePath(platform::fsPath(L"Сервер.txt")), L"Сервер.txt");
}

TEST(Files, FaultHookFailsTheChosenOperation) {
    TempDir dir;
    FaultGuard fault(failEvery(platform::FileOp::Open, platform::kErrorSharingViolation));
    EXPECT_FALSE(platform::openFile(dir.file(L"x"), {FileAccess::Write, 0, FileCreate::CreateNew}).isOpen());
    EXPECT_EQ(platform::lastError(), platform::kErrorSharingViolation);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "x"));
}

}  // namespace
