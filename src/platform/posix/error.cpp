/*
 * Keeps a last error code for each thread in the Windows style and fills it from errno. Code that
 * sees a system call fail calls failErrno, which translates errno through win32FromErrno and
 * stores the result for lastError().
 */
#include <cerrno>

#include "platform/error.h"
#include "platform/posix/posix_error.h"

namespace platform {
namespace {
thread_local std::uint32_t tlsLastError = 0;
}

std::uint32_t lastError() { return tlsLastError; }
void setLastError(std::uint32_t code) { tlsLastError = code; }

std::uint32_t detail::win32FromErrno(int err) {
    switch (err) {
        case 0: return kErrorSuccess;
        case ENOENT: return kErrorFileNotFound;
        case ENOTDIR: return kErrorPathNotFound;
        case EMFILE:
        case ENFILE: return kErrorTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EISDIR: return kErrorAccessDenied;
        case EROFS: return kErrorWriteProtect;
        case EBADF: return kErrorInvalidHandle;
        case ENOMEM: return kErrorNotEnoughMemory;
        case EXDEV: return kErrorNotSameDevice;
        // A non-blocking flock on a file locked elsewhere ends with EWOULDBLOCK, so a refused lock
        // reads as a sharing violation.
        case EWOULDBLOCK:
        case EBUSY:
        case ETXTBSY: return kErrorSharingViolation;
        case EEXIST: return kErrorFileExists;
        case EINVAL: return kErrorInvalidParameter;
        case EPIPE: return kErrorBrokenPipe;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return kErrorDiskFull;
        case ENOTEMPTY: return kErrorDirNotEmpty;
        case ENAMETOOLONG: return kErrorFilenameTooLong;
        case EILSEQ: return kErrorInvalidName;
        case ENOTSUP: return kErrorNotSupported;
        case EIO: return kErrorIoDevice;
        default: return kErrorGenFailure;
    }
}

// Reads errno, so nothing that may change it can come between the failed call and this one. The
// constant false lets callers write `return failErrno();`.
bool detail::failErrno() {
    setLastError(win32FromErrno(errno));
    return false;
}

}  // namespace platform
