#pragma once
// Failures of the platform layer are Win32 error codes on every system, so that
// messages such as "... (Win32=32)" read the same everywhere. The POSIX backend
// maps errno onto the nearest Win32 code in exactly one place.

#include <cstdint>

namespace platform {

enum Win32Code : std::uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorTooManyOpenFiles = 4,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorNotSameDevice = 17,
    kErrorWriteProtect = 19,
    kErrorSharingViolation = 32,
    kErrorLockViolation = 33,
    kErrorHandleEof = 38,
    kErrorNotSupported = 50,
    kErrorBadNetPath = 53,
    kErrorNetNameDeleted = 64,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorDiskFull = 112,
    kErrorInvalidName = 123,
    kErrorDirNotEmpty = 145,
    kErrorBusy = 170,
    kErrorAlreadyExists = 183,
    kErrorWaitTimeout = 258,
    kErrorFilenameTooLong = 206,
    kErrorDirectoryNameInvalid = 267,
    kErrorUserMappedFile = 1224,
    kErrorResourceTypeNotFound = 1813,
    kErrorResourceNameNotFound = 1814,
    kErrorGenFailure = 31,
    kErrorIoDevice = 1117,
};

// The calling thread's last error (GetLastError on Windows). Every platform
// function that reports failure sets it before returning.
std::uint32_t lastError();
void setLastError(std::uint32_t code);

}  // namespace platform
