// What both file backends share: moving a handle, the test seam, and the
// file-system operations that raise, written once over the backends' calls.

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/error.h"
#include "platform/fault_hook.h"
#include "platform/parallel_flush.h"
#include "platform/files.h"

namespace platform {
namespace {
// A function-local static is built on first use, so a hook can be set from another file's static
// initialiser whatever the initialisation order.
FileFaultHook& hook() {
    static FileFaultHook instance;
    return instance;
}
SpaceHook& spaceHook() {
    static SpaceHook instance;
    return instance;
}
}  // namespace

// The old handle is closed before the new one is taken, or it would leak. The source is left at
// kInvalid so that one object holds the handle. Without the self check, close() would run on the
// very handle being kept.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle = other.handle;
        other.handle = kInvalid;
    }
    return *this;
}

void setFileFaultHook(FileFaultHook h) { hook() = std::move(h); }
void setSpaceHook(SpaceHook h) { spaceHook() = std::move(h); }

// An empty result means no hook is set, which keeps it apart from a hook that answers 0 bytes.
std::optional<std::uint64_t> detail::injectedSpace(const std::wstring& path) {
    const auto& h = spaceHook();
    if (!h) return std::nullopt;
    return h(path);
}

// A non-zero code is also stored as the last error, so the caller can fail just as after a real
// call. With 0 the last error stays untouched.
std::uint32_t detail::injectedFault(FileOp op, const std::wstring& path) {
    const auto& h = hook();
    if (!h) return 0;
    const std::uint32_t code = h(op, path);
    if (code != 0) setLastError(code);
    return code;
}

void detail::flushInParallel(const std::vector<File*>& files, const std::vector<std::size_t>& todo, unsigned threads,
                             bool (*flush)(File&), std::vector<std::uint32_t>& codes) {
    std::atomic<std::size_t> next{0};
    // codes[i] is written only by the thread that took i.
    const auto flushSome = [&] {
        // The atomic increment hands each position to one thread, and a slow flush holds up only
        // the thread that took it.
        for (std::size_t k = next++; k < todo.size(); k = next++)
            if (!flush(*files[todo[k]])) codes[todo[k]] = lastError();
    };
    std::vector<std::thread> helpers;
    const std::size_t extra = std::min<std::size_t>(threads, todo.size()) - (todo.empty() ? 0 : 1);
    // An exception leaving here would destroy joinable threads in `helpers`, which ends the
    // process through std::terminate.
    try {
        for (std::size_t t = 0; t < extra; ++t) helpers.emplace_back(flushSome);
    } catch (const std::system_error&) {
        // Fewer helpers: this thread takes what they would have.
    }
    flushSome();
    for (std::thread& helper : helpers) helper.join();
}

namespace {

// A status query that raises, the fault hook asked first as for the query.
template <typename Kind>
Kind kindOrThrow(const std::wstring& path, const char* operation, Kind (*query)(const std::wstring&, std::error_code&)) {
    if (const std::uint32_t code = detail::injectedFault(FileOp::Status, path))
        throw FileSystemError(operation, path, win32ErrorCode(code));
    std::error_code ec;
    const Kind kind = query(path, ec);
    if (ec) throw FileSystemError(operation, path, ec);
    return kind;
}

}  // namespace

PathKind pathKindOrThrow(const std::wstring& path, const char* operation) {
    return kindOrThrow(path, operation, &pathKind);
}

NodeKind nodeKindOrThrow(const std::wstring& path, const char* operation) {
    return kindOrThrow(path, operation, &nodeKind);
}

void throwFileSystemError(const char* operation, const std::wstring& path, const std::wstring& path2) {
    // Read before anything else can change it; callers must come here straight from the failing
    // call.
    const std::error_code ec = win32ErrorCode(lastError());
    if (path2.empty()) throw FileSystemError(operation, path, ec);
    throw FileSystemError(operation, path, path2, ec);
}

std::uint64_t fileSizeOrThrow(const std::wstring& path) {
    std::uint64_t size = 0;
    if (!pathFileSize(path, &size)) throwFileSystemError("file_size", path);
    return size;
}

std::uint64_t availableSpaceOrThrow(const std::wstring& path) {
    std::uint64_t bytes = 0;
    if (!availableSpace(path, &bytes)) throwFileSystemError("space", path);
    return bytes;
}

// False without an exception means that createFolder succeeded but did not report a new folder.
bool createDirectoryOrThrow(const std::wstring& path) {
    bool created = false;
    if (!createFolder(path, &created)) throwFileSystemError("create_directory", path);
    return created;
}

namespace {

// createFolder of `path` after every missing folder above it.
bool createFolders(const Path& path) {
    bool created = false;
    // The deepest folder is tried first, so one call is enough when its parent exists. With only
    // "a" present, "a/b/c" fails, the recursion makes "a/b", and the last line makes "c".
    if (createFolder(widePath(path), &created)) return true;
    // Any other error is final and stays in lastError() for the caller to raise.
    if (lastError() != kErrorPathNotFound) return false;
    const Path parent = path.parent_path();
    // parent_path() returns a root unchanged and gives an empty path for a single relative name;
    // both end the recursion.
    if (parent.empty() || parent == path || !createFolders(parent)) return false;
    return createFolder(widePath(path), &created);
}

}  // namespace

void createDirectoriesOrThrow(const std::wstring& path) {
    // Folders made before a failure are not removed.
    if (!createFolders(Path(path))) throwFileSystemError("create_directories", path);
}

}  // namespace platform
