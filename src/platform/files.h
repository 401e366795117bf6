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
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/path.h"

namespace platform {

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
    // A file this open creates is readable and writable by its owner alone
    // (mode 0600; on Windows a protected ACL granting the owner only). Last,
    // so that the callers' {access, share, create, hints} keep their meaning.
    bool ownerOnly = false;
};

// Move-only owner of an open file; closes it on destruction.
//
// Threads: readAt, writeAt, fileSize and flushFile take their offset as an
// argument and keep nothing in the File (pread/pwrite on POSIX, ReadFile and
// WriteFile with an OVERLAPPED offset on Windows), so several threads may
// call them on one File at once; their transfers do not interleave within
// one call only when their ranges do not overlap. readNext and writeAll move
// the file's own position, and setFileSize changes what the others see: a
// File used through them belongs to one thread at a time. Do not mix the two
// kinds on one File: a positioned call moves the file's position on Windows
// and leaves it on POSIX. Closing, moving or destroying a File must not race
// with any other use of it.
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
// Starts writing [offset, offset + size) of the file to the disk and returns
// at once, so that a later flushFile has less to wait for. Only a hint: it
// makes nothing durable, and a failure is of no consequence (POSIX
// sync_file_range; nothing on Windows). Never asks the fault hook.
void startWriteback(File& file, std::uint64_t offset, std::uint64_t size);
// Makes the creation or deletion of `path` durable: fsync of its folder on
// POSIX, where a failure is reported (unlike the best-effort flush after
// moveReplace: callers of this one order later work after it). Windows has
// nothing to flush (NTFS logs folder changes) and never asks the fault hook;
// POSIX asks it as FileOp::FolderFlush with the folder.
bool flushFolderOf(const std::wstring& path);

// Renames `from` over `to`, replacing it, and makes the rename durable
// (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH; on POSIX rename, then
// fsync of the folder). The result is the rename's: once it has happened the
// call returns true, and the folder flush after it is best effort. A failed
// flush is not reported, because `to` already holds the new file and a false
// would tell the caller it does not (writeAtomicFile would then report a
// target it has in fact replaced, and saveSettings restore the old value in
// memory while the disk has the new one). It may only make the rename less
// durable across a power loss, which no caller could do anything about.
// On Windows a `from` marked FILE_ATTRIBUTE_TEMPORARY (kHintTemporary) loses
// that mark first, keeping its other attributes: `to` is a lasting name. A
// failure to take it off fails the call with the rename not made.
bool moveReplace(const std::wstring& from, const std::wstring& to);
// moveReplace without the folder flush on POSIX, for a caller that renames
// several files into a folder and then flushes it once (flushFolderOf).
bool renameReplace(const std::wstring& from, const std::wstring& to);
// Flushes several files to the disk together, as flushFile does each, so that
// their flushes overlap: on POSIX one syncfs per file system holding them,
// then fsync of each, whose result alone counts (syncfs does not report the
// write-back errors of the files); on Windows FlushFileBuffers on several
// threads at once. Element i is flushFile's result for files[i]; lastError()
// is that of a failed one. Each file asks the fault hook as FileOp::Flush,
// each POSIX syncfs as FileOp::VolumeFlush.
std::vector<bool> flushFiles(const std::vector<File*>& files);
// ReplaceFileW: `target` becomes `backup`, `replacement` becomes `target`.
// A later reader of `target` sees either the old or the new content. On
// POSIX the folder flush after the swap is best effort, as for moveReplace.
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
// counterparts) give Missing; any other failure sets `ec` to its Win32 code
// (win32Category(), platform/error.h), for a FileSystemError named after the
// caller's operation.
PathKind pathKind(const std::wstring& path, std::error_code& ec);

// What `path` itself is, a final symbolic link not followed (on Windows any
// reparse point: a symbolic link or a junction). Absence and failures as for
// pathKind. A character device is a terminal, /dev/null and the like; on
// Windows a DOS device name (NUL, CON, COM1, ..., also with an extension) or
// a \\.\ device path, a \\.\pipe\ path being a Pipe. Other: a block device
// or a socket.
enum class NodeKind { Missing, File, Directory, Link, CharDevice, Pipe, Other };
NodeKind nodeKind(const std::wstring& path, std::error_code& ec);

// The size of the file at `path`, read without opening it, so a file another
// program holds open without sharing still answers. A folder fails with
// kErrorAccessDenied.
bool pathFileSize(const std::wstring& path, std::uint64_t* size);
// The bytes of the volume holding the folder `path` that this process may
// still use (quotas applied).
bool availableSpace(const std::wstring& path, std::uint64_t* bytes);
// Creates the one folder `path`; its parent must exist (else
// kErrorPathNotFound). A folder already there is success with *created false;
// anything else of that name fails with kErrorAlreadyExists.
bool createFolder(const std::wstring& path, bool* created);
// Removes the folder `path`, which must be empty (else kErrorDirNotEmpty).
// Never asks the fault hook.
bool removeFolder(const std::wstring& path);
// The names in the folder `path` (not "." and ".."), in the order the system
// lists them. A missing folder fails with a code that means "no such file"
// (see pathKind); on a failure after the start, `names` keeps what was read.
// Never asks the fault hook, as pathKind.
bool listFolder(const std::wstring& path, std::vector<std::wstring>* names);
// `path` made absolute as std::filesystem::absolute makes it: an absolute
// path comes back as it is; a relative one is, on Windows, what
// GetFullPathNameW makes of it (which also resolves "." and ".."), on POSIX
// the current folder joined with it. An empty path fails with
// kErrorInvalidParameter.
bool absolutePath(const std::wstring& path, std::wstring* absolute);

// The file-system operations whose errors carry the standard library's names
// ("exists", "status", "file_size", "space", "create_directory",
// "create_directories"), raising FileSystemError (platform/error.h: the text
// of std::filesystem::filesystem_error) with that operation text, the path
// and the Win32 code on every build. The standard library's own functions
// are not used for them: libstdc++ names its errors differently ("cannot get
// file size", ...), reports some in errno and some in Win32 codes, and
// std::filesystem brings the whole locale machinery into Launcher.exe.
//
// pathKind, raising any failure other than absence under `operation`.
PathKind pathKindOrThrow(const std::wstring& path, const char* operation);
// nodeKind, likewise.
NodeKind nodeKindOrThrow(const std::wstring& path, const char* operation);
std::uint64_t fileSizeOrThrow(const std::wstring& path);        // "file_size"
std::uint64_t availableSpaceOrThrow(const std::wstring& path);  // "space"
// True when the folder was created, false when it already was one.
bool createDirectoryOrThrow(const std::wstring& path);  // "create_directory"
// Creates `path` and every missing folder above it.
void createDirectoriesOrThrow(const std::wstring& path);  // "create_directories"
// The FileSystemError `operation` for `path` (and `path2` when not empty)
// with the calling thread's lastError().
[[noreturn]] void throwFileSystemError(const char* operation, const std::wstring& path,
                                       const std::wstring& path2 = {});

// Test seam: when set, every file operation first asks the hook; a non-zero
// answer makes that operation fail with the answered Win32 code and does
// nothing else. Not thread-safe to change while files are in use. Size covers
// fileSize and pathFileSize. FolderFlush is the POSIX folder flush after a
// rename (path: the folder); Windows has none and never asks for it.
// VolumeFlush is the POSIX syncfs that flushFiles starts a batch with, once
// per file system (path empty); a failure of it fails no file. Windows has
// none and never asks for it. SetAttributes is the Windows step of
// moveReplace and renameReplace that takes the temporary mark from `from`
// before the rename (path: `from`); POSIX has none and never asks for it.
// Status is the query of pathKindOrThrow and nodeKindOrThrow.
enum class FileOp {
    Open, Read, Write, Size, SetSize, Flush, Move, Replace, Copy, Delete, Space, CreateFolder, FolderFlush,
    VolumeFlush, SetAttributes, Status
};
using FileFaultHook = std::function<std::uint32_t(FileOp op, const std::wstring& path)>;
void setFileFaultHook(FileFaultHook hook);

// Test seam: when set, availableSpace (once the fault hook let it through)
// reports what the hook answers for the path instead of asking the system,
// so that a full disk is tried without filling one; nothing: the real
// answer. Not thread-safe to change while files are in use.
using SpaceHook = std::function<std::optional<std::uint64_t>(const std::wstring& path)>;
void setSpaceHook(SpaceHook hook);

}  // namespace platform
