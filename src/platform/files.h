#pragma once
// Files and folders. Every function that returns bool (or an unopened File)
// sets lastError() on failure and leaves nothing half-done behind it unless
// stated otherwise. Paths are wide strings; on POSIX they are UTF-8 on disk.
//
// Share modes follow Windows. On POSIX an open whose share mode excludes
// writers takes an advisory lock (flock): exclusive when it writes itself,
// shared when it only reads. A conflicting open then fails with
// kErrorSharingViolation, so two writers of one archive never meet.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace platform {

// Wide string <-> std::filesystem::path without losing non-ASCII names.
std::filesystem::path fsPath(const std::wstring& path);
std::wstring widePath(const std::filesystem::path& path);

enum class FileAccess { Read, Write, ReadWrite, Append };
enum FileShare : unsigned { kShareNone = 0, kShareRead = 1, kShareWrite = 2, kShareDelete = 4 };
enum class FileCreate {
    CreateNew,     // fail with kErrorFileExists when the name exists
    CreateAlways,  // create or truncate
    OpenExisting,  // fail with kErrorFileNotFound when missing
    OpenAlways,    // open, or create when missing
};
enum FileHint : unsigned { kHintNone = 0, kHintSequential = 1, kHintRandom = 2, kHintTemporary = 4 };

struct FileOpen {
    FileAccess access = FileAccess::Read;
    unsigned share = kShareRead | kShareWrite;
    FileCreate create = FileCreate::OpenExisting;
    unsigned hints = kHintNone;
};

// Move-only owner of an open file; closes it on destruction.
struct File {
    File() = default;
    explicit File(std::intptr_t h) : handle(h) {}
    File(File&& other) noexcept : handle(other.handle) { other.handle = kInvalid; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    bool isOpen() const { return handle != kInvalid; }
    // Closing never fails visibly; lastError() is preserved across it.
    void close();

    static constexpr std::intptr_t kInvalid = -1;
    std::intptr_t handle = kInvalid;
};

// Not open on failure.
File openFile(const std::wstring& path, const FileOpen& how);

// Reads up to `size` bytes at `offset`; *got < size only at end of file.
bool readAt(File& file, std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got);
// Reads at the current position; *got == 0 at end of file.
bool readNext(File& file, void* buffer, std::size_t size, std::size_t* got);
// Writes all of `size` bytes at `offset`, or fails. A short write is a failure.
bool writeAt(File& file, std::uint64_t offset, const void* data, std::size_t size);
// Writes all bytes at the current position (the end for FileAccess::Append).
bool writeAll(File& file, const void* data, std::size_t size);
bool fileSize(File& file, std::uint64_t* size);
// Extends (sparse where the file system allows) or truncates.
bool setFileSize(File& file, std::uint64_t size);
bool flushFile(File& file);

// Renames `from` over `to`, replacing it, and makes the rename durable
// (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH; on POSIX rename and
// fsync of the folder).
bool moveReplace(const std::wstring& from, const std::wstring& to);
// ReplaceFileW: `target` becomes `backup`, `replacement` becomes `target`.
// A later reader of `target` sees either the old or the new content.
bool replaceWithBackup(const std::wstring& target, const std::wstring& replacement,
                       const std::wstring& backup);
// Copies a file; fails when `to` exists.
bool copyFileNew(const std::wstring& from, const std::wstring& to);
bool deleteFile(const std::wstring& path);
// Asks the system to delete the file when the computer next starts
// (MOVEFILE_DELAY_UNTIL_REBOOT; usually refused without administrator
// rights). POSIX has no such thing: false with kErrorNotSupported.
bool deleteAtRestart(const std::wstring& path);

enum class PathKind { Missing, File, Directory, Other };
// The codes that mean "no such file" (2, 3, 53, 64, 123, 267 and their POSIX
// counterparts) give Missing; any other failure sets `ec` to the system's
// error, for a filesystem_error named after the caller's operation.
PathKind pathKind(const std::wstring& path, std::error_code& ec);
// The same, raising any such failure as the filesystem_error named `operation`.
PathKind pathKindOrThrow(const std::wstring& path, const char* operation);

// Test seam: when set, every file operation first asks the hook; a non-zero
// answer makes that operation fail with the answered Win32 code and does
// nothing else. Not thread-safe to change while files are in use.
enum class FileOp { Open, Read, Write, Size, SetSize, Flush, Move, Replace, Copy, Delete };
using FileFaultHook = std::function<std::uint32_t(FileOp op, const std::wstring& path)>;
void setFileFaultHook(FileFaultHook hook);

}  // namespace platform
