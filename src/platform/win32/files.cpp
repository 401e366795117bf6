#include "platform/files.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/fault_hook.h"
#include "platform/parallel_flush.h"

namespace platform {

using detail::injectedFault;
using detail::injectedSpace;

namespace {

HANDLE handleOf(const File& f) { return reinterpret_cast<HANDLE>(f.handle); }

// ReadFile and WriteFile take 32-bit lengths.
constexpr std::size_t kMaxPiece = 1u << 30;

// A positioned transfer: the offset travels with the call, so two threads
// may use one handle at once (the handle is synchronous, so the call still
// returns only when done).
OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// A protected DACL (nothing inherited from the folder) with one entry: full
// access for the user this process runs as. That user's SID rather than
// OWNER RIGHTS (OW): Wine maps a file's DACL onto its Unix mode and knows no
// OW, so such a file would get mode 0000 there. Null with the failing call's
// error; the caller frees it with LocalFree.
PSECURITY_DESCRIPTOR ownerOnlyDescriptor() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size != 0 ? size : 1);
    const BOOL got = ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    const DWORD error = ::GetLastError();
    ::CloseHandle(token);
    if (!got) {
        ::SetLastError(error);
        return nullptr;
    }
    LPWSTR sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) return nullptr;
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return descriptor;
}

}  // namespace

void File::close() {
    if (handle == kInvalid) return;
    const DWORD saved = ::GetLastError();
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    ::SetLastError(saved);
    handle = kInvalid;
}

File openFile(const std::wstring& path, const FileOpen& how) {
    if (injectedFault(FileOp::Open, path)) return File();
    DWORD access = 0;
    switch (how.access) {
        case FileAccess::Read: access = GENERIC_READ; break;
        case FileAccess::Write: access = GENERIC_WRITE; break;
        case FileAccess::ReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
        case FileAccess::Append: access = FILE_APPEND_DATA; break;
    }
    DWORD share = 0;
    if (how.share & kShareRead) share |= FILE_SHARE_READ;
    if (how.share & kShareWrite) share |= FILE_SHARE_WRITE;
    if (how.share & kShareDelete) share |= FILE_SHARE_DELETE;
    DWORD creation = OPEN_EXISTING;
    switch (how.create) {
        case FileCreate::CreateNew: creation = CREATE_NEW; break;
        case FileCreate::CreateAlways: creation = CREATE_ALWAYS; break;
        case FileCreate::OpenExisting: creation = OPEN_EXISTING; break;
        case FileCreate::OpenAlways: creation = OPEN_ALWAYS; break;
    }
    DWORD flags = (how.hints & kHintTemporary) ? FILE_ATTRIBUTE_TEMPORARY : FILE_ATTRIBUTE_NORMAL;
    if (how.hints & kHintSequential) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
    if (how.hints & kHintRandom) flags |= FILE_FLAG_RANDOM_ACCESS;
    SECURITY_ATTRIBUTES owner{};
    PSECURITY_DESCRIPTOR ownerOnly = nullptr;
    if (how.ownerOnly) {
        ownerOnly = ownerOnlyDescriptor();
        if (ownerOnly == nullptr) return File();
        owner.nLength = sizeof(owner);
        owner.lpSecurityDescriptor = ownerOnly;
        owner.bInheritHandle = FALSE;
    }
    HANDLE h =
        ::CreateFileW(path.c_str(), access, share, how.ownerOnly ? &owner : nullptr, creation, flags, nullptr);
    if (ownerOnly != nullptr) {
        const DWORD saved = ::GetLastError();
        ::LocalFree(ownerOnly);
        ::SetLastError(saved);
    }
    if (h == INVALID_HANDLE_VALUE) return File();
    // OPEN_ALWAYS and CREATE_ALWAYS report ERROR_ALREADY_EXISTS on success.
    ::SetLastError(ERROR_SUCCESS);
    return File(reinterpret_cast<std::intptr_t>(h));
}

bool readAt(File& file, std::uint64_t offset, void* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    if (injectedFault(FileOp::Read, L"")) return false;
    auto* out = static_cast<char*>(buffer);
    while (*got < size) {
        const std::size_t piece = size - *got < kMaxPiece ? size - *got : kMaxPiece;
        DWORD n = 0;
        OVERLAPPED where = at(offset + *got);
        if (!::ReadFile(handleOf(file), out + *got, static_cast<DWORD>(piece), &n, &where)) {
            // A positioned read at or past the end fails with this code.
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return false;
        }
        if (n == 0) break;
        *got += n;
    }
    return true;
}

bool readNext(File& file, void* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    if (injectedFault(FileOp::Read, L"")) return false;
    const std::size_t piece = size < kMaxPiece ? size : kMaxPiece;
    DWORD n = 0;
    if (!::ReadFile(handleOf(file), buffer, static_cast<DWORD>(piece), &n, nullptr)) return false;
    *got = n;
    return true;
}

namespace {

// The write loop without the fault hook: each public write asks it once, as
// the POSIX backend does, so a test's "fail the n-th write" means the same
// write on both systems. With an offset each piece is a positioned write;
// without, the handle's own position is used.
bool writeLoop(File& file, const void* data, std::size_t size, const std::uint64_t* offset) {
    const auto* in = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const std::size_t piece = size - done < kMaxPiece ? size - done : kMaxPiece;
        DWORD n = 0;
        OVERLAPPED where = at(offset != nullptr ? *offset + done : 0);
        if (!::WriteFile(handleOf(file), in + done, static_cast<DWORD>(piece), &n, offset != nullptr ? &where : nullptr))
            return false;
        if (n == 0) {
            ::SetLastError(ERROR_DISK_FULL);
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace

bool writeAll(File& file, const void* data, std::size_t size) {
    if (injectedFault(FileOp::Write, L"")) return false;
    return writeLoop(file, data, size, nullptr);
}

bool writeAt(File& file, std::uint64_t offset, const void* data, std::size_t size) {
    if (injectedFault(FileOp::Write, L"")) return false;
    return writeLoop(file, data, size, &offset);
}

bool fileSize(File& file, std::uint64_t* size) {
    if (injectedFault(FileOp::Size, L"")) return false;
    LARGE_INTEGER li;
    if (!::GetFileSizeEx(handleOf(file), &li)) return false;
    *size = static_cast<std::uint64_t>(li.QuadPart);
    return true;
}

bool setFileSize(File& file, std::uint64_t size) {
    if (injectedFault(FileOp::SetSize, L"")) return false;
    // By handle, not through the file position, which stays where it was.
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(handleOf(file), FileEndOfFileInfo, &info, sizeof info) != 0;
}

bool flushFile(File& file) {
    if (injectedFault(FileOp::Flush, L"")) return false;
    return ::FlushFileBuffers(handleOf(file)) != 0;
}

void startWriteback(File&, std::uint64_t, std::uint64_t) {}

bool flushFolderOf(const std::wstring&) {
    // NTFS logs the change of a folder itself; there is nothing to flush.
    return true;
}

namespace {

// A rename keeps the attributes, and a temporary created with kHintTemporary
// is about to take a lasting name (Launcher.exe, launcher.ini, a client
// file): marked temporary, the cache would hold its writes back from the
// disk, and cleaning tools take it for disposable. Other attributes stay.
bool dropTemporaryMark(const std::wstring& path) {
    if (injectedFault(FileOp::SetAttributes, path)) return false;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A file that cannot be read here is left to the rename to report.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_TEMPORARY)) return true;
    const DWORD kept = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_TEMPORARY);
    return ::SetFileAttributesW(path.c_str(), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL) != 0;
}

}  // namespace

bool moveReplace(const std::wstring& from, const std::wstring& to) {
    if (injectedFault(FileOp::Move, to)) return false;
    if (!dropTemporaryMark(from)) return false;
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool renameReplace(const std::wstring& from, const std::wstring& to) { return moveReplace(from, to); }

std::vector<bool> flushFiles(const std::vector<File*>& files) {
    constexpr unsigned kThreads = 8;
    std::vector<std::uint32_t> codes(files.size(), 0);
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (injectedFault(FileOp::Flush, L""))
            codes[i] = ::GetLastError();
        else
            todo.push_back(i);
    }
    detail::flushInParallel(files, todo, kThreads, [](File& file) {
        if (::FlushFileBuffers(handleOf(file))) return true;
        setLastError(::GetLastError());
        return false;
    }, codes);
    std::vector<bool> ok(files.size(), false);
    for (std::size_t i = 0; i < files.size(); ++i) {
        ok[i] = codes[i] == 0;
        if (!ok[i]) ::SetLastError(codes[i]);
    }
    return ok;
}

bool replaceWithBackup(const std::wstring& target, const std::wstring& replacement,
                       const std::wstring& backup) {
    if (injectedFault(FileOp::Replace, target)) return false;
    return ::ReplaceFileW(target.c_str(), replacement.c_str(), backup.empty() ? nullptr : backup.c_str(), 0,
                          nullptr, nullptr) != 0;
}

bool copyFileNew(const std::wstring& from, const std::wstring& to) {
    if (injectedFault(FileOp::Copy, to)) return false;
    return ::CopyFileW(from.c_str(), to.c_str(), TRUE) != 0;
}

bool deleteFile(const std::wstring& path) {
    if (injectedFault(FileOp::Delete, path)) return false;
    return ::DeleteFileW(path.c_str()) != 0;
}

bool deleteAtRestart(const std::wstring& path) {
    return ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

namespace {

bool meansMissing(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_NETNAME_DELETED:
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY: return true;
        default: return false;
    }
}

wchar_t upperAscii(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

// NUL, CON, COM1 and the other names Windows opens as devices in any folder,
// an extension ("nul.txt") and trailing blanks or dots included.
bool isDosDeviceName(std::wstring_view name) {
    name = name.substr(0, name.find(L'.'));
    while (!name.empty() && (name.back() == L' ' || name.back() == L'.')) name.remove_suffix(1);
    std::wstring upper;
    for (const wchar_t c : name) upper += upperAscii(c);
    for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
        if (upper == device) return true;
    return upper.size() == 4 && (upper.compare(0, 3, L"COM") == 0 || upper.compare(0, 3, L"LPT") == 0) &&
           upper[3] >= L'1' && upper[3] <= L'9';
}

bool startsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (upperAscii(text[i]) != upperAscii(prefix[i])) return false;
    return true;
}

}  // namespace

PathKind pathKind(const std::wstring& path, std::error_code& ec) {
    ec.clear();
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        if (!meansMissing(err)) ec = win32ErrorCode(err);
        return PathKind::Missing;
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Directory;
    if (attrs & FILE_ATTRIBUTE_DEVICE) return PathKind::Other;
    return PathKind::File;
}

NodeKind nodeKind(const std::wstring& path, std::error_code& ec) {
    ec.clear();
    // Devices are told by their names: asking the system about one would
    // open it (and take a pipe instance from its server).
    const std::wstring_view devicePrefix = L"\\\\.\\";
    if (startsWithNoCase(path, devicePrefix)) {
        const std::wstring_view rest = std::wstring_view(path).substr(devicePrefix.size());
        if (startsWithNoCase(rest, L"pipe\\")) return NodeKind::Pipe;
        if (rest.find_first_of(L"\\/") == std::wstring_view::npos)
            return isDosDeviceName(rest) ? NodeKind::CharDevice : NodeKind::Other;  // a volume, a disk
    }
    const std::size_t slash = path.find_last_of(L"\\/:");
    const std::wstring_view name = std::wstring_view(path).substr(slash == std::wstring::npos ? 0 : slash + 1);
    if (isDosDeviceName(name)) return NodeKind::CharDevice;
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        if (!meansMissing(err)) ec = win32ErrorCode(err);
        return NodeKind::Missing;
    }
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return NodeKind::Link;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return NodeKind::Directory;
    if (attrs & FILE_ATTRIBUTE_DEVICE) return NodeKind::CharDevice;
    return NodeKind::File;
}

bool pathFileSize(const std::wstring& path, std::uint64_t* size) {
    if (injectedFault(FileOp::Size, path)) return false;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    *size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool availableSpace(const std::wstring& path, std::uint64_t* bytes) {
    if (injectedFault(FileOp::Space, path)) return false;
    if (const std::optional<std::uint64_t> madeUp = injectedSpace(path)) {
        *bytes = *madeUp;
        return true;
    }
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return false;
    *bytes = available.QuadPart;
    return true;
}

bool removeFolder(const std::wstring& path) { return ::RemoveDirectoryW(path.c_str()) != 0; }

bool listFolder(const std::wstring& path, std::vector<std::wstring>* names) {
    if (path.empty()) {  // not the current folder, as "*" alone would be
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::wstring pattern = path;
    if ( pattern.back() != L'\\' && pattern.back() != L'/' && pattern.back() != L':')
        pattern.push_back(L'\\');
    pattern.push_back(L'*');
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                             nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // No match at all: an empty drive root (any other folder lists "." and "..").
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return true;
        return false;
    }
    bool ok = true;
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") names->emplace_back(name);
    } while (::FindNextFileW(search, &found));
    const DWORD err = ::GetLastError();
    if (err != ERROR_NO_MORE_FILES) ok = false;
    ::FindClose(search);
    ::SetLastError(ok ? ERROR_SUCCESS : err);
    return ok;
}

bool absolutePath(const std::wstring& path, std::wstring* absolute) {
    if (path.empty()) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const Path asPath(path);
    if (asPath.is_absolute()) {
        *absolute = path;
        return true;
    }
    std::wstring_view text = path;
    // GetFullPathNameW reads "\\x" as a server: of several leading
    // separators only the last is the root directory's.
    if (asPath.has_root_directory() && !asPath.has_root_name())
        text.remove_prefix(std::min(text.size(), text.find_first_not_of(L"\\/")) - 1);
    const std::wstring name(text);
    std::wstring buffer(1024, L'\0');
    for (;;) {
        const DWORD length =
            ::GetFullPathNameW(name.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (length == 0) return false;
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length);
    }
    *absolute = std::move(buffer);
    return true;
}

bool createFolder(const std::wstring& path, bool* created) {
    *created = false;
    if (injectedFault(FileOp::CreateFolder, path)) return false;
    if (::CreateDirectoryW(path.c_str(), nullptr)) {
        *created = true;
        return true;
    }
    const DWORD err = ::GetLastError();
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return true;
    // Wine and Windows differ on the code for a file in the way.
    ::SetLastError(attrs != INVALID_FILE_ATTRIBUTES ? ERROR_ALREADY_EXISTS : err);
    return false;
}

}  // namespace platform
