/*
 * Exercises the platform's file layer on real files in temporary folders, along with the error
 * codes and texts it reports. Calls come in two styles: some return false and leave a Win32 code
 * in lastError, which must be read before another platform call can change it, while the OrThrow
 * calls raise FileSystemError, which fileSystemErrorOf turns into text to compare. Failures that
 * are awkward to cause for real are injected through a FaultGuard, and the guard's scope limits
 * how long they last. std::filesystem serves as a second witness of what is left on disk. Checks
 * of POSIX modes, links and FIFOs are compiled only outside Windows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "support/error_of.h"
#include "support/fault_guard.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using platform::FileAccess;
using platform::FileCreate;
using platform::FileOpen;

// Lets others read but not write while it is open, so there can be one such writer at a time.
constexpr FileOpen kArchiveWriter{FileAccess::ReadWrite, platform::kShareRead, FileCreate::OpenExisting,
                                  platform::kHintRandom};
// Also shares writing, which is what lets it open beside a live writer. Sharing works both ways: a
// new open needs its access allowed by the handles already there, and must itself allow the access
// they hold.
constexpr FileOpen kSharedReader{FileAccess::Read, platform::kShareRead | platform::kShareWrite,
                                 FileCreate::OpenExisting, platform::kHintNone};
// Keeps out writers only. It shares reading, so two of these can be open together.
constexpr FileOpen kExclusiveReader{FileAccess::Read, platform::kShareRead, FileCreate::OpenExisting,
                                    platform::kHintNone};

TEST(Files, ShareModesKeepWritersApart) {
    TempDir dir;
    const std::wstring path = dir.file(L"configs.pck");
    writeAllBytes(platform::fsPath(path), bytesOf("archive"));
    {
        platform::File writer = platform::openFile(path, kArchiveWriter);
        ASSERT_TRUE(writer.isOpen());
        // The first handle does not share writing, so a second request to write is refused.
        platform::File second = platform::openFile(path, kArchiveWriter);
        EXPECT_FALSE(second.isOpen());
        EXPECT_EQ(platform::lastError(), platform::kErrorSharingViolation);
        // Here the refusal comes from the other side: the writer allows reading, but this reader
        // does not allow the writer that is already there.
        EXPECT_FALSE(platform::openFile(path, kExclusiveReader).isOpen());
        EXPECT_EQ(platform::lastError(), platform::kErrorSharingViolation);
        // Truncating through a refused open would destroy the writer's data.
        EXPECT_FALSE(platform::openFile(path, {FileAccess::Write, platform::kShareRead, FileCreate::CreateAlways}).isOpen());
        EXPECT_TRUE(platform::openFile(path, kSharedReader).isOpen());
    }
    // The block above has closed the handles, and the old content shows that the refused
    // CreateAlways truncated nothing.
    EXPECT_EQ(readAllBytes(platform::fsPath(path)), bytesOf("archive"));
    {
        // The same conflict in the other order: the reader is there first and the writer is turned
        // away.
        platform::File reader = platform::openFile(path, kExclusiveReader);
        ASSERT_TRUE(reader.isOpen());
        EXPECT_TRUE(platform::openFile(path, kExclusiveReader).isOpen());
        EXPECT_FALSE(platform::openFile(path, kArchiveWriter).isOpen());
        EXPECT_EQ(platform::lastError(), platform::kErrorSharingViolation);
    }
    // Closing the reader releases its claim, so the open that just failed now succeeds.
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
    // A missing file and a missing folder on the way to it have different codes. Opening a folder
    // as a file must give access denied, as on Windows, although POSIX has an error of its own for
    // it.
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
    // Writing past the end of an empty file extends it: 10 bytes of gap plus 4 written make the 14
    // checked below.
    ASSERT_TRUE(platform::writeAt(f, 10, "tail", 4));
    std::uint64_t size = 0;
    ASSERT_TRUE(platform::fileSize(f, &size));
    EXPECT_EQ(size, 14u);
    char buffer[8] = {};
    std::size_t got = 0;
    // Asks for 8 bytes at offset 8 of a 14-byte file, so 6 arrive. The text was written at 10,
    // which is why it begins at buffer + 2.
    ASSERT_TRUE(platform::readAt(f, 8, buffer, sizeof(buffer), &got));
    EXPECT_EQ(got, 6u);  // short only at the end of the file
    EXPECT_EQ(std::string(buffer + 2, 4), "tail");
    ASSERT_TRUE(platform::setFileSize(f, 3));
    // The same 8-byte request after the cut to 3 bytes gives 3; the bytes beyond the new end are
    // gone.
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
    // Three files change places in one call: the rebuilt file takes the target's name, the old
    // target moves to the backup's name, and the rebuilt name disappears.
    ASSERT_TRUE(platform::replaceWithBackup(target, rebuilt, backup));
    EXPECT_EQ(readAllBytes(platform::fsPath(target)), bytesOf("rebuilt"));
    EXPECT_EQ(readAllBytes(platform::fsPath(backup)), bytesOf("damaged"));
    EXPECT_FALSE(std::filesystem::exists(platform::fsPath(rebuilt)));
    // Putting the original back, with no backup of the copy being discarded.
    ASSERT_TRUE(platform::replaceWithBackup(target, backup, L""));
    EXPECT_EQ(readAllBytes(platform::fsPath(target)), bytesOf("damaged"));

    ASSERT_TRUE(platform::copyFileNew(target, dir.file(L"copy.pck")));
    EXPECT_EQ(readAllBytes(dir.path / "copy.pck"), bytesOf("damaged"));
    // The first copy is still there, and copyFileNew must refuse to overwrite it.
    EXPECT_FALSE(platform::copyFileNew(target, dir.file(L"copy.pck")));
    // Either code means that the target exists, so both are accepted.
    EXPECT_TRUE(platform::lastError() == platform::kErrorFileExists ||
                platform::lastError() == platform::kErrorAlreadyExists);

    writeAllBytes(dir.path / "new.txt", bytesOf("new"));
    // Unlike copyFileNew, this overwrites the file that is already at the destination.
    ASSERT_TRUE(platform::moveReplace(dir.file(L"new.txt"), dir.file(L"copy.pck")));
    EXPECT_EQ(readAllBytes(dir.path / "copy.pck"), bytesOf("new"));
    ASSERT_TRUE(platform::deleteFile(dir.file(L"copy.pck")));
    // A second delete is a failure with its own code, not a silent success.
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
    // POSIX has a separate error, ENOTDIR, for a path that goes through a regular file. pathKind
    // must fold it into Missing.
    EXPECT_EQ(platform::pathKind(dir.file(L"Сервер.txt/below"), ec), platform::PathKind::Missing);
    // Missing is an answer and not an error, so ec must be clear even after the lookup that went
    // through a file.
    EXPECT_FALSE(ec);
    EXPECT_EQ(platform::widePath(platform::fsPath(L"Сервер.txt")), L"Сервер.txt");
}

TEST(Files, NodeKindsNameWhatStandsThereWithoutFollowingLinks) {
    TempDir dir;
    writeAllBytes(dir.path / "file.txt", bytesOf("x"));
    std::error_code ec;
    // Shares one ec among the calls; the check at the end expects it clear, so Missing is no error
    // here either.
    const auto kind = [&](const std::wstring& path) { return platform::nodeKind(path, ec); };
    EXPECT_EQ(kind(dir.file(L"file.txt")), platform::NodeKind::File);
    EXPECT_EQ(kind(platform::widePath(dir.path)), platform::NodeKind::Directory);
    EXPECT_EQ(kind(dir.file(L"missing")), platform::NodeKind::Missing);
    EXPECT_EQ(kind(dir.file(L"file.txt/below")), platform::NodeKind::Missing);
    // "console.txt" only begins like a device name.
    writeAllBytes(dir.path / "console.txt", bytesOf("x"));
    EXPECT_EQ(kind(dir.file(L"console.txt")), platform::NodeKind::File);
#ifdef _WIN32
    const std::vector<std::wstring> devices = {L"NUL",     L"nul.txt",       dir.file(L"Com1.log"), dir.file(L"aux "),
                                               L"CONOUT$", L"\\\\.\\COM9", L"\\\\.\\nul"};
    for (const std::wstring& device : devices)
        EXPECT_EQ(kind(device), platform::NodeKind::CharDevice) << toUtf8(device);
    // No pipe of this name is created here, so the answer has to come from the name.
    EXPECT_EQ(kind(L"\\\\.\\pipe\\vornela-none"), platform::NodeKind::Pipe);
    EXPECT_EQ(kind(L"\\\\.\\PhysicalDrive0"), platform::NodeKind::Other);
#else
    EXPECT_EQ(kind(L"/dev/null"), platform::NodeKind::CharDevice);
    // Opening a FIFO to read blocks until a writer arrives, and none does here. A nodeKind that
    // used a plain blocking open would hang on it.
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(kind(dir.file(L"fifo")), platform::NodeKind::Pipe);
    // A link is a link whatever it points to, even nothing; pathKind
    // follows it.
    std::filesystem::create_symlink("file.txt", dir.path / "link");
    // Link targets are relative, so they are resolved in the link's own folder, where nothing is
    // called "nowhere".
    std::filesystem::create_symlink("nowhere", dir.path / "dangling");
    EXPECT_EQ(kind(dir.file(L"link")), platform::NodeKind::Link);
    EXPECT_EQ(kind(dir.file(L"dangling")), platform::NodeKind::Link);
    EXPECT_EQ(platform::pathKind(dir.file(L"link"), ec), platform::PathKind::File);
    EXPECT_EQ(platform::pathKind(dir.file(L"dangling"), ec), platform::PathKind::Missing);
#endif
    EXPECT_FALSE(ec);
}

TEST(Files, FaultHookFailsTheChosenOperation) {
    TempDir dir;
    FaultGuard fault(failEvery(platform::FileOp::Open, platform::kErrorSharingViolation));
    EXPECT_FALSE(platform::openFile(dir.file(L"x"), {FileAccess::Write, 0, FileCreate::CreateNew}).isOpen());
    EXPECT_EQ(platform::lastError(), platform::kErrorSharingViolation);
    // CreateNew would have made the file, so its absence shows that the hook steps in before the
    // system is asked to open anything.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "x"));
}

// The text of the FileSystemError `action` raised, its code checked to be
// in the Win32 category.
std::string fileSystemErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const platform::FileSystemError& e) {
        // Categories are compared by address, because an error_category is identified by its
        // object and not by its name.
        EXPECT_EQ(&e.code().category(), &platform::win32Category()) << e.what();
        return e.what();
    } catch (const std::exception& e) {
        // Another kind of exception becomes text as well, so the failed comparison shows what was
        // raised.
        return std::string("not a FileSystemError: ") + e.what();
    }
    // Matches none of the expected texts, so an action that quietly succeeds fails the comparison.
    return "no error";
}

// Our error reads as the standard library's filesystem_error, whose texts
// the launcher's messages and logs carried before, with one path or two,
// ASCII or not, and keeps its code and paths.
TEST(FileSystemErrors, ReadAsTheStandardLibrarysError) {
    struct Case {
        const char* operation;
        std::wstring path1, path2;
        std::uint32_t code;
    };
    const std::vector<Case> cases = {
        {"exists", L"C:\\Games\\PW\\launcher.ini", L"", platform::kErrorAccessDenied},
        {"create_directories", L"/home/игрок/PW/element/Папка", L"", platform::kErrorSharingViolation},
        {"directory_iterator", L"element", L"", 4242},
        {"copy", L"a/файл.pck", L"b\\файл.pck", platform::kErrorDiskFull},
        {"status", L"", L"", platform::kErrorPathNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const std::error_code ec = platform::win32ErrorCode(c.code);
        // An empty path2 selects the constructor with one path, here and for the standard error
        // below, so both errors of a pair are built in the same way.
        const platform::FileSystemError ours =
            c.path2.empty() ? platform::FileSystemError(c.operation, c.path1, ec)
                            : platform::FileSystemError(c.operation, c.path1, c.path2, ec);
        // The standard leaves the layout of what() to the library, so the expected text is taken
        // from the library in use and not written out.
        const std::filesystem::filesystem_error theirs =
            c.path2.empty() ? std::filesystem::filesystem_error(c.operation, platform::fsPath(c.path1), ec)
                            : std::filesystem::filesystem_error(c.operation, platform::fsPath(c.path1),
                                                                platform::fsPath(c.path2), ec);
        EXPECT_STREQ(ours.what(), theirs.what());
        EXPECT_EQ(ours.code(), ec);
        EXPECT_EQ(ours.path1(), c.path1);
        EXPECT_EQ(ours.path2(), c.path2);
        // Exceptions may be copied on their way to a handler, so a copy must keep the full text.
        const platform::FileSystemError copy = ours;
        EXPECT_STREQ(copy.what(), theirs.what());
    }
}

// The folder calls that stand in for std::filesystem's iteration, remove
// and absolute.
TEST(Files, FolderListingRemovalAndAbsolutePaths) {
    TempDir dir;
    writeAllBytes(dir.path / "a.txt", bytesOf("a"));
    writeAllBytes(platform::fsPath(dir.file(L"файл.pck")), bytesOf("b"));
    std::filesystem::create_directory(dir.path / "sub");
    writeAllBytes(dir.path / "sub" / "c.txt", bytesOf("c"));
    // A trailing slash on the folder must make no difference to the names, which come back without
    // any path.
    for (const std::wstring& folder : {platform::widePath(dir.path), platform::widePath(dir.path) + L"/"}) {
        std::vector<std::wstring> names;
        ASSERT_TRUE(platform::listFolder(folder, &names));
        // The order of a folder listing is not fixed. Sorting goes by character value, which puts
        // the Cyrillic name last.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::wstring>{L"a.txt", L"sub", L"файл.pck"}));
    }
    std::vector<std::wstring> none;
    EXPECT_FALSE(platform::listFolder(dir.file(L"missing"), &none));
    // Comparing with std::errc accepts any Win32 code that the category maps to "no such file",
    // instead of pinning one number.
    EXPECT_EQ(platform::win32ErrorCode(platform::lastError()), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(none.empty());

    // A folder that still holds a file is refused and its content stays: removeFolder does not
    // work recursively.
    EXPECT_FALSE(platform::removeFolder(dir.file(L"sub")));
    EXPECT_EQ(platform::lastError(), platform::kErrorDirNotEmpty);
    EXPECT_TRUE(std::filesystem::exists(dir.path / "sub" / "c.txt"));
    std::filesystem::remove(dir.path / "sub" / "c.txt");
    EXPECT_TRUE(platform::removeFolder(dir.file(L"sub")));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "sub"));
    // The folder is already gone, and removing it again must be reported as an error.
    EXPECT_FALSE(platform::removeFolder(dir.file(L"sub")));
    EXPECT_EQ(platform::win32ErrorCode(platform::lastError()), std::errc::no_such_file_or_directory);

    // What these mean depends on the system: a backslash or "C:" is special on Windows and an
    // ordinary part of a name on POSIX. The expected result is therefore computed by
    // std::filesystem::absolute at run time.
    for (const std::wstring& path : {std::wstring(L"a.txt"), std::wstring(L"x/../y"), std::wstring(L"./z/"),
                                     std::wstring(L"\\x"), std::wstring(L"///x"), std::wstring(L"C:x"),
                                     std::wstring(L"Папка/файл"), platform::widePath(dir.path)}) {
        SCOPED_TRACE(toUtf8(path));
        std::wstring absolute;
        ASSERT_TRUE(platform::absolutePath(path, &absolute));
        EXPECT_EQ(absolute, platform::widePath(std::filesystem::absolute(platform::fsPath(path))));
    }
    std::wstring absolute;
    EXPECT_FALSE(platform::absolutePath(L"", &absolute));
    EXPECT_EQ(platform::lastError(), platform::kErrorInvalidParameter);
}

// Writes the expected text out in one fixed layout, so every build has to match it. For "space",
// "Access is denied" and a path P it gives "filesystem error: space: Access is denied [P]".
std::string named(const std::string& operation, const std::string& message, const std::wstring& path) {
    return "filesystem error: " + operation + ": " + message + " [" + platform::fsPath(path).string() + "]";
}

TEST(Win32Errors, CategoryReadsTheSameOnEverySystem) {
    const std::error_category& win32 = platform::win32Category();
    EXPECT_STREQ(win32.name(), "win32");
    // 32 is EPIPE on Linux: it must never read as a broken pipe.
    EXPECT_EQ(platform::win32ErrorCode(32).message(),
              "The process cannot access the file because it is being used by another process");
    EXPECT_EQ(platform::win32ErrorCode(2).message(), "The system cannot find the file specified");
    EXPECT_EQ(platform::win32ErrorCode(112).message(), "There is not enough space on the disk");
    EXPECT_EQ(platform::win32ErrorCode(12029).message(), "A connection with the server could not be established");
    // A code without a text of its own falls back to its number.
    EXPECT_EQ(platform::win32ErrorCode(99999).message(), "Win32 error 99999");
    // Every code the POSIX backend maps errno to, and every WinHTTP code in use, has its text.
    for (const std::uint32_t code : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u, 17u, 19u, 31u, 32u, 33u, 38u, 50u, 53u, 64u, 80u,
                                     87u, 109u, 112u, 123u, 145u, 170u, 183u, 206u, 267u, 1117u, 1224u, 1813u, 1814u,
                                     12002u, 12004u, 12005u, 12006u, 12007u, 12029u, 12030u, 12152u, 12175u}) {
        // rfind from position 0 looks for a prefix only. A code whose text begins like the
        // fallback has no entry, and the test names it.
        EXPECT_EQ(platform::win32ErrorCode(code).message().rfind("Win32 error", 0), std::string::npos) << code;
    }
    // Comparing with std::errc goes through the category's own mapping and not through equal
    // numbers. The number 2 happens to be ENOENT as well, but 32 has to mean busy although EPIPE
    // has that value on Linux.
    EXPECT_EQ(platform::win32ErrorCode(2), std::errc::no_such_file_or_directory);
    EXPECT_EQ(platform::win32ErrorCode(32), std::errc::device_or_resource_busy);
    EXPECT_NE(platform::win32ErrorCode(32), std::errc::broken_pipe);
}

TEST(Win32Errors, OneFormatterForTheCodeInATextAndTheLastError) {
    EXPECT_EQ(platform::withWin32Code("cannot install recovered PCK", 5), "cannot install recovered PCK (Win32=5)");
    // The largest 32-bit code; passed through a signed int it would print as -1.
    EXPECT_EQ(platform::withWin32Code(L"Не удалось", 4294967295u), L"Не удалось (Win32=4294967295)");
    // throwWin32Error is given only the operation and takes the code from lastError, so the code
    // has to be set immediately before. win32ErrorText below works the same way.
    platform::setLastError(12029);
    EXPECT_EQ(errorOf([] { throwWin32Error("WinHttpSendRequest"); }), "WinHttpSendRequest (Win32=12029)");
    platform::setLastError(32);
    EXPECT_EQ(win32ErrorText(L"Launcher.exe всё ещё занят"), L"Launcher.exe всё ещё занят (Win32=32)");
}

TEST(FileSystemErrors, ReadAsTheSpecNamesThemOnEveryBuild) {
    TempDir dir;
    writeAllBytes(dir.path / "file.txt", bytesOf("12345"));
    const std::wstring missing = dir.file(L"missing.txt"), file = dir.file(L"file.txt");

    EXPECT_EQ(platform::fileSizeOrThrow(file), 5u);
    EXPECT_EQ(fileSystemErrorOf([&] { platform::fileSizeOrThrow(missing); }),
              named("file_size", "The system cannot find the file specified", missing));
    // A folder has no file size to report, so the call raises instead of returning some number for
    // it.
    EXPECT_EQ(fileSystemErrorOf([&] { platform::fileSizeOrThrow(platform::widePath(dir.path)); }),
              named("file_size", "Access is denied", platform::widePath(dir.path)));

    // The real value varies from machine to machine, so only a positive one is asked for.
    EXPECT_GT(platform::availableSpaceOrThrow(platform::widePath(dir.path)), 0u);
    {
        // The folder is accessible, so the refusal has to be injected. The block ends the fault
        // before the calls further down, which need the real file system.
        FaultGuard fault(failEvery(platform::FileOp::Space, platform::kErrorAccessDenied));
        EXPECT_EQ(fileSystemErrorOf([&] { platform::availableSpaceOrThrow(platform::widePath(dir.path)); }),
                  named("space", "Access is denied", platform::widePath(dir.path)));
    }

    const std::wstring folder = dir.file(L"folder"), orphan = dir.file(L"no/such/folder");
    // True means that the folder was created now, false that it was already there. A plain file
    // with that name is neither, and raises further down.
    EXPECT_TRUE(platform::createDirectoryOrThrow(folder));
    EXPECT_FALSE(platform::createDirectoryOrThrow(folder));  // already one
    EXPECT_EQ(fileSystemErrorOf([&] { platform::createDirectoryOrThrow(orphan); }),
              named("create_directory", "The system cannot find the path specified", orphan));
    EXPECT_EQ(fileSystemErrorOf([&] { platform::createDirectoryOrThrow(file); }),
              named("create_directory", "Cannot create a file when that file already exists", file));

    // The path that createDirectoryOrThrow has just refused works here, because the missing
    // parents are created as well.
    platform::createDirectoriesOrThrow(orphan);
    EXPECT_TRUE(std::filesystem::is_directory(platform::fsPath(orphan)));
    platform::createDirectoriesOrThrow(orphan);  // nothing to do
    // file.txt blocks the way in the middle of the path, yet the error must name the whole path
    // that was asked for and not the part that blocked it.
    const std::wstring below = dir.file(L"file.txt/sub/folder");
    EXPECT_EQ(fileSystemErrorOf([&] { platform::createDirectoriesOrThrow(below); }),
              named("create_directories", "Cannot create a file when that file already exists", below));

    {
        // The fault hits the creation of a single folder, but the text must carry the name of the
        // outer call, create_directories.
        FaultGuard fault(failEvery(platform::FileOp::CreateFolder, platform::kErrorSharingViolation));
        const std::wstring busy = dir.file(L"busy");
        EXPECT_EQ(fileSystemErrorOf([&] { platform::createDirectoriesOrThrow(busy); }),
                  named("create_directories",
                        "The process cannot access the file because it is being used by another process", busy));
    }
    EXPECT_EQ(platform::pathKindOrThrow(file, "exists"), platform::PathKind::File);
}

TEST(Files, OneFileReadAtOffsetsByTwoThreadsAtOnce) {
    TempDir dir;
    const std::wstring path = dir.file(L"shared.bin");
    Bytes content(1u << 20);
    // Within a 4096-byte page the values step by 7, and each page is shifted by one more:
    // content[0] is 0 and content[4096] is 1. A read that lands one page away therefore does not
    // compare equal.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>((i * 7 + i / 4096) & 0xFF);
    writeAllBytes(platform::fsPath(path), content);
    platform::File file = platform::openFile(path, kSharedReader);
    ASSERT_TRUE(file.isOpen());

    // Both threads may add to it, so it is atomic. It is checked once, after the joins.
    std::atomic<int> wrong{0};
    // Each thread has its own buffer and seed, while the open file is shared. If readAt went
    // through a common file position, one thread could move it between the other's seek and read.
    auto reader = [&](std::uint64_t seed) {
        Bytes buffer(4096);
        for (int i = 0; i < 3000; ++i) {
            // A linear congruential step: the offsets look random but are the same in every run.
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            // The low bits of such a generator repeat quickly, so the high ones are used. The
            // offset is at most 1048576 - 4096 - 1 = 1044479, so a whole buffer always fits and a
            // short read counts as wrong.
            const std::uint64_t offset = (seed >> 33) % (content.size() - buffer.size());
            std::size_t got = 0;
            if (!platform::readAt(file, offset, buffer.data(), buffer.size(), &got) || got != buffer.size() ||
                !std::equal(buffer.begin(), buffer.end(), content.begin() + static_cast<std::ptrdiff_t>(offset)))
                ++wrong;
        }
    };
    std::thread a(reader, 1), b(reader, 2);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);

    // Reads at and past the end.
    char byte = 0;
    // Starts at 1, so that a readAt that left it untouched at the end of the file would be caught.
    std::size_t got = 1;
    // Reaching the end is a success with zero bytes, not a failure, and so is starting beyond it.
    EXPECT_TRUE(platform::readAt(file, content.size(), &byte, 1, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(platform::readAt(file, content.size() + 100, &byte, 1, &got));
    EXPECT_EQ(got, 0u);
}

TEST(Files, FailedFolderFlushAfterARenameDoesNotFailTheMove) {
    TempDir dir;
    writeAllBytes(dir.path / "target.txt", bytesOf("old"));
    writeAllBytes(dir.path / "new.txt", bytesOf("new"));
    std::vector<std::wstring> flushed;
    {
        // The hook sees every faultable operation: 0 lets it go ahead, another value is the code
        // it fails with. Both returns must have the same type for the lambda's result to be
        // deduced, hence 0u and the cast.
        FaultGuard fault([&](platform::FileOp op, const std::wstring& path) {
            if (op != platform::FileOp::FolderFlush) return 0u;
            flushed.push_back(path);
            return static_cast<std::uint32_t>(platform::kErrorIoDevice);
        });
        // The rename happened: the contract's best effort, not a failure.
        EXPECT_TRUE(platform::moveReplace(dir.file(L"new.txt"), dir.file(L"target.txt")));
    }
    // The new content and the vanished source show that the rename was neither undone nor skipped.
    EXPECT_EQ(readAllBytes(dir.path / "target.txt"), bytesOf("new"));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "new.txt"));
    // POSIX flushes the target's folder; Windows writes through and asks for none.
    for (const std::wstring& folder : flushed) EXPECT_EQ(platform::fsPath(folder), dir.path);
}

#ifndef _WIN32
// Returns ~0u when stat fails, a value no real mode can equal, since 07777 keeps only the
// permission and special bits and drops the file type.
unsigned modeOf(const std::wstring& path) {
    struct stat st {};
    if (::stat(platform::fsPath(path).c_str(), &st) != 0) return ~0u;
    return st.st_mode & 07777;
}
#endif

// A secret the launcher keeps: every way of creating a file makes it the
// owner's alone, and the owner still reads it back.
TEST(OwnerOnlyFile, EveryCreationIsTheOwnersAlone) {
    TempDir dir;
    // Each mode gets a name of its own that does not exist yet, so all three really create a file.
    const std::pair<FileCreate, const wchar_t*> creations[] = {
        {FileCreate::CreateNew, L"new.key"},
        {FileCreate::CreateAlways, L"always.key"},
        {FileCreate::OpenAlways, L"open.key"},
    };
    for (const auto& [create, name] : creations) {
        const std::wstring path = dir.file(name);
        // Nothing is shared, so the handle has to be closed, by the inner block, before the file
        // can be opened again for reading.
        FileOpen how{FileAccess::Write, platform::kShareNone, create};
        how.ownerOnly = true;
        {
            platform::File file = platform::openFile(path, how);
            ASSERT_TRUE(file.isOpen()) << platform::lastError();
            // CreateAlways and OpenAlways can succeed on an existing file as well; a file that is
            // really new must leave no code behind.
            EXPECT_EQ(platform::lastError(), platform::kErrorSuccess);
            ASSERT_TRUE(platform::writeAll(file, "secret", 6));
        }
        platform::File reader = platform::openFile(path, kSharedReader);
        ASSERT_TRUE(reader.isOpen()) << platform::lastError();
        char back[16] = {};
        std::size_t got = 0;
        ASSERT_TRUE(platform::readAt(reader, 0, back, sizeof(back), &got));
        EXPECT_EQ(std::string(back, got), "secret");
#ifndef _WIN32
        // Exactly 0600: group and others get nothing, and the owner can both read and write.
        EXPECT_EQ(modeOf(path), 0600u) << platform::fsPath(path);
#endif
    }
}

#ifndef _WIN32
TEST(OwnerOnlyFile, FilesItDoesNotCreateKeepTheirMode) {
    TempDir dir;
    // The umask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Without the flag, a new file is as open as the umask lets it be.
    const std::wstring plain = dir.file(L"plain.txt");
    ASSERT_TRUE(platform::openFile(plain, {FileAccess::Write, platform::kShareRead, FileCreate::CreateNew}).isOpen());
    // With a umask of 022 this expects 0644.
    EXPECT_EQ(modeOf(plain), 0666u & ~static_cast<unsigned>(mask));

    const std::wstring existing = dir.file(L"existing.key");
    writeAllBytes(platform::fsPath(existing), bytesOf("old"));
    // Set explicitly, so the expected mode does not depend on the umask in force when the file was
    // written.
    ASSERT_EQ(::chmod(platform::fsPath(existing).c_str(), 0644), 0);
    // All three find the file already there. The owner-only mode applies at creation, so even
    // CreateAlways, which empties the file, must leave 0644 as it was.
    for (FileCreate create : {FileCreate::OpenAlways, FileCreate::CreateAlways, FileCreate::OpenExisting}) {
        FileOpen how{FileAccess::Write, platform::kShareRead, create};
        how.ownerOnly = true;
        EXPECT_TRUE(platform::openFile(existing, how).isOpen());
        EXPECT_EQ(modeOf(existing), 0644u) << static_cast<int>(create);
    }
}
#endif

}  // namespace
