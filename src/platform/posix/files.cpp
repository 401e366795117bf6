/*
 * Gives file and folder operations Windows behaviour on top of POSIX calls: opening with sharing,
 * reading and writing, flushing, replacing, copying, listing and path queries. Wide paths go
 * through nativeName before they reach the system. The reason for a failure is left as a Windows
 * code in the thread's lastError(), mostly by failErrno. Many operations ask injectedFault first,
 * which can make them fail before the system is touched. A durable replacement takes three steps
 * in order: flush the new file, rename it, flush its folder.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/error.h"
#include "platform/fault_hook.h"
#include "platform/parallel_flush.h"
#include "platform/posix/native_name.h"
#include "platform/posix/posix_error.h"
#include "platform/text.h"

namespace platform {

using detail::failErrno;
using detail::injectedFault;
using detail::injectedSpace;

namespace {

int fdOf(const File& f) { return static_cast<int>(f.handle); }

using detail::nativeName;

// For an error the caller has chosen or saved: it goes through errno so that the code comes from
// the same table as the others.
bool fail(int err) {
    errno = err;
    return failErrno();
}

// Makes a rename in `path`'s folder durable, as far as it can: best effort
// (see moveReplace in files.h), so lastError() is left as it was.
void syncParentFolder(const std::string& path) {
    const std::uint32_t saved = lastError();
    const auto parent = std::filesystem::path(path).parent_path();
    // A bare name such as `a.txt` has an empty parent, which open would reject; the current folder
    // stands in for it.
    const std::string folder = parent.empty() ? std::string(".") : parent.native();
    std::wstring wide;
    utf8ToWide(folder, wide, false);
    if (injectedFault(FileOp::FolderFlush, wide) == 0) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    setLastError(saved);
}

}  // namespace

void File::close() {
    if (handle == kInvalid) return;
    ::close(static_cast<int>(handle));
    // Makes a second close do nothing; otherwise the same number could by then belong to another
    // open file.
    handle = kInvalid;
}

File openFile(const std::wstring& path, const FileOpen& how) {
    if (injectedFault(FileOp::Open, path)) return File();
    int flags = O_CLOEXEC;
    switch (how.access) {
        case FileAccess::Read: flags |= O_RDONLY; break;
        case FileAccess::Write: flags |= O_WRONLY; break;
        case FileAccess::ReadWrite: flags |= O_RDWR; break;
        case FileAccess::Append: flags |= O_WRONLY | O_APPEND; break;
    }
    switch (how.create) {
        case FileCreate::CreateNew: flags |= O_CREAT | O_EXCL; break;
        case FileCreate::CreateAlways:  // truncated only once the lock is held
        case FileCreate::OpenAlways: flags |= O_CREAT; break;
        case FileCreate::OpenExisting: break;
    }
    const std::string name = nativeName(path);
    int fd;
    do {
        // The mode counts only when the file is created, and the umask then clears bits from it:
        // 0666 under umask 022 gives 0644.
        fd = ::open(name.c_str(), flags, how.ownerOnly ? 0600 : 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failErrno();
        // Windows tells a missing folder (3) from a missing file (2).
        std::error_code ignored;
        if (errno == ENOENT && !std::filesystem::is_directory(std::filesystem::path(name).parent_path(), ignored))
            setLastError(kErrorPathNotFound);
        return File();
    }
    File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        failErrno();
        return File();
    }
    if (S_ISDIR(st.st_mode)) {  // Windows refuses to open a folder as a file
        fail(EACCES);
        return File();
    }
    // Without kShareWrite the file is locked, shared for readers and exclusive for the others, so
    // two such readers coexist while a writer excludes both. LOCK_NB makes a conflict fail at
    // once, where flock would otherwise wait. An opener that passes kShareWrite neither takes nor
    // tests a lock.
    if (!(how.share & kShareWrite)) {
        const int op = (how.access == FileAccess::Read ? LOCK_SH : LOCK_EX) | LOCK_NB;
        int rc;
        do {
            rc = ::flock(fd, op);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            failErrno();
            return File();
        }
    }
    // O_TRUNC in the open flags would empty the file before flock could find that another holder
    // has it.
    if (how.create == FileCreate::CreateAlways && ::ftruncate(fd, 0) != 0) {
        failErrno();
        return File();
    }
    if (how.hints & kHintSequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (how.hints & kHintRandom) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    setLastError(kErrorSuccess);
    return file;
}

// Reads until `size` bytes are in or the file ends, and reaching the end is no failure: 4 bytes
// asked at offset 8 of a 10-byte file give true with `*got` 2. pread leaves the file position
// alone, so this does not disturb readNext.
bool readAt(File& file, std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    if (injectedFault(FileOp::Read, L"")) return false;
    auto* out = static_cast<char*>(buffer);
    while (*got < size) {
        const ssize_t n = ::pread(fdOf(file), out + *got, size - *got, static_cast<off_t>(offset + *got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno();
        }
        if (n == 0) break;
        *got += static_cast<std::size_t>(n);
    }
    return true;
}

// One read from the current position, which may bring fewer bytes than asked; success with `*got`
// 0 means the end, provided `size` is not 0.
bool readNext(File& file, void* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    if (injectedFault(FileOp::Read, L"")) return false;
    for (;;) {
        const ssize_t n = ::read(fdOf(file), buffer, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno();
        }
        *got = static_cast<std::size_t>(n);
        return true;
    }
}

namespace {
// Repeats a partial write until everything is written; `put(done)` writes from
// byte `done` on and returns what the system call returned.
template <typename Put>
bool writeFully(std::size_t size, Put put) {
    if (injectedFault(FileOp::Write, L"")) return false;
    std::size_t done = 0;
    // If the first call takes 6 of 10 bytes, the next starts at byte 6 for the remaining 4. A size
    // of 0 succeeds without a call.
    while (done < size) {
        const ssize_t n = put(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno();
        }
        // No progress and no error could loop forever, so it counts as a full disk.
        if (n == 0) return fail(ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

bool writeAt(File& file, std::uint64_t offset, const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    return writeFully(size, [&](std::size_t done) {
        return ::pwrite(fdOf(file), in + done, size - done, static_cast<off_t>(offset + done));
    });
}

bool writeAll(File& file, const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    return writeFully(size, [&](std::size_t done) { return ::write(fdOf(file), in + done, size - done); });
}

bool fileSize(File& file, std::uint64_t* size) {
    if (injectedFault(FileOp::Size, L"")) return false;
    struct stat st {};
    if (::fstat(fdOf(file), &st) != 0) return failErrno();
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool setFileSize(File& file, std::uint64_t size) {
    if (injectedFault(FileOp::SetSize, L"")) return false;
    if (::ftruncate(fdOf(file), static_cast<off_t>(size)) != 0) return failErrno();
    return true;
}

bool flushFile(File& file) {
    if (injectedFault(FileOp::Flush, L"")) return false;
    if (::fsync(fdOf(file)) != 0) return failErrno();
    return true;
}

void startWriteback(File& file, std::uint64_t offset, std::uint64_t size) {
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(fdOf(file), static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)file, (void)offset, (void)size;
#endif
}

// Makes a rename or a new name in the folder of `path` durable. Unlike syncParentFolder it reports
// a failure.
bool flushFolderOf(const std::wstring& path) {
    const auto parent = std::filesystem::path(nativeName(path)).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.native();
    std::wstring wide;
    utf8ToWide(folder, wide, false);
    if (injectedFault(FileOp::FolderFlush, wide)) return false;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failErrno();
    const File owner(fd);
    if (::fsync(fd) != 0) return failErrno();
    return true;
}

// The swap is one step: a reader finds the old or the new file under `to`, with no gap between.
// The folder is not flushed here, so a crash can still undo the rename until flushFolderOf has
// run.
bool renameReplace(const std::wstring& from, const std::wstring& to) {
    if (injectedFault(FileOp::Move, to)) return false;
    const std::string target = nativeName(to);
    struct stat st {};
    // rename would let a folder replace an empty one, so a folder as the target is refused
    // outright. A failed stat, as for a missing target, leaves the verdict to rename.
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(EACCES);
    if (::rename(nativeName(from).c_str(), target.c_str()) != 0) return failErrno();
    return true;
}

bool moveReplace(const std::wstring& from, const std::wstring& to) {
    if (!renameReplace(from, to)) return false;
    syncParentFolder(nativeName(to));
    return true;
}

// Returns one result for each file, in the order given. When some fail, lastError() ends up with
// the code of the last one in that order: if the first and third fail, it is the third's.
std::vector<bool> flushFiles(const std::vector<File*>& files) {
    constexpr unsigned kFlushThreads = 8;
    if (files.size() > 1) {
        // The kernel writes back everything dirty on the file system in one
        // pass, where fsync after fsync would wait for the disk each time;
        // the fsyncs below then find little left to write. syncfs says
        // nothing about the files themselves (no write-back error before
        // Linux 5.8, after it only errors newer than the file it was called
        // on), so its result is not used.
        const std::uint32_t saved = lastError();
        std::vector<dev_t> synced;
        for (const File* file : files) {
            struct stat st {};
            if (::fstat(fdOf(*file), &st) != 0) continue;
            // One syncfs covers a whole file system, so each device gets it once: five files on
            // two devices need two calls. A file whose fstat fails is passed over here and left
            // for its own flush below.
            if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
            synced.push_back(st.st_dev);
            if (!injectedFault(FileOp::VolumeFlush, L"")) ::syncfs(fdOf(*file));
        }
        setLastError(saved);
    }
    // Each file's own fsync is what reports its write-back error. The fault
    // hook is asked in file order, before any thread starts.
    std::vector<std::uint32_t> codes(files.size(), 0);
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (injectedFault(FileOp::Flush, L""))
            codes[i] = lastError();
        else
            todo.push_back(i);
    }
    // lastError() is kept per thread, so a code set on a worker thread cannot be read from this
    // one; `codes` carries the results back, with 0 for success.
    detail::flushInParallel(files, todo, kFlushThreads, [](File& file) {
        if (::fsync(fdOf(file)) == 0) return true;
        failErrno();
        return false;
    }, codes);
    std::vector<bool> ok(files.size(), false);
    for (std::size_t i = 0; i < files.size(); ++i) {
        ok[i] = codes[i] == 0;
        if (!ok[i]) setLastError(codes[i]);
    }
    return ok;
}

bool replaceWithBackup(const std::wstring& target, const std::wstring& replacement,
                       const std::wstring& backup) {
    if (injectedFault(FileOp::Replace, target)) return false;
    const std::string t = nativeName(target), r = nativeName(replacement), b = nativeName(backup);
    struct stat st {};
    if (::stat(r.c_str(), &st) != 0) return failErrno();
    if (::stat(t.c_str(), &st) != 0) return failErrno();
    // The hard link keeps the old content reachable under the backup name
    // while the rename swaps the target in one step.
    const bool keepBackup = !backup.empty();
    if (keepBackup) {
        // link fails if the name exists, so an earlier backup goes first; having none is fine.
        if (::unlink(b.c_str()) != 0 && errno != ENOENT) return failErrno();
        if (::link(t.c_str(), b.c_str()) != 0) return failErrno();
    }
    if (::rename(r.c_str(), t.c_str()) != 0) {
        // unlink may overwrite errno, so the rename's error is saved first. The target still has
        // its old content here, so the link just made is dropped again.
        const int err = errno;
        if (keepBackup) ::unlink(b.c_str());
        return fail(err);
    }
    syncParentFolder(t);
    if (keepBackup) syncParentFolder(b);
    return true;
}

bool copyFileNew(const std::wstring& from, const std::wstring& to) {
    if (injectedFault(FileOp::Copy, to)) return false;
    const int src = ::open(nativeName(from).c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return failErrno();
    File source(src);
    struct stat st {};
    if (::fstat(src, &st) != 0) return failErrno();
    if (S_ISDIR(st.st_mode)) return fail(EACCES);
    const std::string target = nativeName(to);
    // O_EXCL makes an existing target a failure. It also means the file was made by this call, so
    // removing a partial copy below does not delete one that was there before. The permission bits
    // come from the source, less the umask.
    const int dst = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (dst < 0) return failErrno();
    File destination(dst);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        std::size_t got = 0;
        if (!readNext(source, buffer.data(), buffer.size(), &got) ||
            (got > 0 && !writeAll(destination, buffer.data(), got))) {
            const std::uint32_t code = lastError();
            destination.close();
            ::unlink(target.c_str());
            setLastError(code);
            return false;
        }
        // Only an empty read ends the loop, since a short one can also happen before the end of
        // the file.
        if (got == 0) break;
    }
    return true;
}

bool deleteFile(const std::wstring& path) {
    if (injectedFault(FileOp::Delete, path)) return false;
    if (::unlink(nativeName(path).c_str()) != 0) return failErrno();
    return true;
}

// Refuses every request, so a caller needs another plan for a file it cannot delete now.
bool deleteAtRestart(const std::wstring&) {
    setLastError(kErrorNotSupported);
    return false;
}

// Missing with a clear `ec` means nothing is there; Missing with `ec` set means the lookup failed,
// so `ec` has to be checked too. stat follows links: a link to a folder is a Directory, and a
// dangling link is Missing.
PathKind pathKind(const std::wstring& path, std::error_code& ec) {
    ec.clear();
    struct stat st {};
    if (::stat(nativeName(path).c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return PathKind::Missing;
        setLastError(detail::win32FromErrno(err));
        ec = win32ErrorCode(lastError());
        return PathKind::Missing;
    }
    if (S_ISREG(st.st_mode)) return PathKind::File;
    if (S_ISDIR(st.st_mode)) return PathKind::Directory;
    return PathKind::Other;
}

// Reports errors as pathKind does, but lstat looks at the name itself: a link is a Link whether or
// not its target exists.
NodeKind nodeKind(const std::wstring& path, std::error_code& ec) {
    ec.clear();
    struct stat st {};
    if (::lstat(nativeName(path).c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return NodeKind::Missing;
        setLastError(detail::win32FromErrno(err));
        ec = win32ErrorCode(lastError());
        return NodeKind::Missing;
    }
    if (S_ISREG(st.st_mode)) return NodeKind::File;
    if (S_ISDIR(st.st_mode)) return NodeKind::Directory;
    if (S_ISLNK(st.st_mode)) return NodeKind::Link;
    if (S_ISCHR(st.st_mode)) return NodeKind::CharDevice;
    if (S_ISFIFO(st.st_mode)) return NodeKind::Pipe;
    return NodeKind::Other;
}

bool pathFileSize(const std::wstring& path, std::uint64_t* size) {
    if (injectedFault(FileOp::Size, path)) return false;
    struct stat st {};
    if (::stat(nativeName(path).c_str(), &st) != 0) return failErrno();
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool removeFolder(const std::wstring& path) {
    if (::rmdir(nativeName(path).c_str()) != 0) return failErrno();
    return true;
}

// Appends to `names` without clearing it, in whatever order the file system yields, and a failure
// midway leaves the names read so far.
bool listFolder(const std::wstring& path, std::vector<std::wstring>* names) {
    DIR* folder = ::opendir(nativeName(path).c_str());
    if (folder == nullptr) return failErrno();
    const std::unique_ptr<DIR, int (*)(DIR*)> owner(folder, ::closedir);
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // has to be zero before each call.
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            if (errno != 0) return failErrno();
            return true;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::wstring wide;
        utf8ToWide(name, wide, false);
        names->push_back(std::move(wide));
    }
}

bool absolutePath(const std::wstring& path, std::wstring* absolute) {
    if (path.empty()) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    if (Path(path).is_absolute()) {
        *absolute = path;
        return true;
    }
    std::vector<char> buffer(256);
    // getcwd reports a short buffer as ERANGE; the buffer then doubles, 256 to 512 to 1024, until
    // the folder's path fits.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return failErrno();
        buffer.resize(buffer.size() * 2);
    }
    std::wstring current;
    utf8ToWide(buffer.data(), current, false);
    *absolute = widePath(Path(current) / Path(path));
    return true;
}

bool availableSpace(const std::wstring& path, std::uint64_t* bytes) {
    if (injectedFault(FileOp::Space, path)) return false;
    if (const std::optional<std::uint64_t> madeUp = injectedSpace(path)) {
        *bytes = *madeUp;
        return true;
    }
    struct statvfs vfs {};
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // bytes are 4096000 bytes. Both are widened first so that the product is computed in 64 bits.
    if (::statvfs(nativeName(path).c_str(), &vfs) != 0) return failErrno();
    *bytes = static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
    return true;
}

// Makes one level only. A folder that is already there counts as success with `*created` false, so
// the caller can tell whether this call made it.
bool createFolder(const std::wstring& path, bool* created) {
    *created = false;
    if (injectedFault(FileOp::CreateFolder, path)) return false;
    const std::string name = nativeName(path);
    if (::mkdir(name.c_str(), 0777) == 0) {
        *created = true;
        return true;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST) {
        if (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        setLastError(kErrorAlreadyExists);  // what CreateDirectoryW says
        return false;
    }
    failErrno();
    // As on Windows, a missing parent is a missing path, not a missing file.
    if (err == ENOENT) setLastError(kErrorPathNotFound);
    return false;
}

}  // namespace platform
