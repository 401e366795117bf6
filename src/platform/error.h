#pragma once
// Failures of the platform layer are Win32 error codes on every system, so that
// messages such as "... (Win32=32)" read the same everywhere. The POSIX backend
// maps errno onto the nearest Win32 code in exactly one place.
//
// This header is also where the launcher's errors are defined, since the
// platform's own backends raise them: LauncherError, the one Win32 error
// category, and the one formatter of texts ending in " (Win32=<code>)".

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

// What kind of failure it was, said by the code that raised it, so that the
// code deciding what to do next never reads the error's text.
enum class ErrorKind : std::uint8_t {
    Unknown,       // nothing a caller decides on
    Cancelled,     // the player's stop
    BadAddress,    // a server address that is no http:// or https:// URL
    Unreachable,   // the server's name did not resolve, or nothing took the connection
    TimedOut,      // no answer, or no more of the body, within the time-out
    Cut,           // the connection or the body ended before the body did
    Connection,    // any other failure of the connection
    Insecure,      // the TLS connection could not be made: the certificate was refused
    NotHttp,       // what answered does not speak HTTP
    Slow,          // too slow for the slow-transfer rule or the speed floor
    RangeRefused,  // a continuation was answered from another byte
    HttpStatus,    // an answer other than 2xx; the status is in the detail
    Refused,       // what came failed a check of its size, digest, signature or format
    DiskFull,
    NoAccess,      // no right to the file or folder, or it is read-only
    InUse,         // another program holds the file
    NotFound,      // the file or folder is not there
};

// The kind of a failed file operation's Win32 code; Unknown for the codes no
// caller decides on.
ErrorKind errorKindOfCode(std::uint32_t code);

// What a failure concerned, beside its text, for a front end that explains
// it in plain words: its kind, the step that failed, the Win32 code or HTTP
// status it ended with, and the URL or path it was working on. The error's
// text stays exactly what it is; this only travels with it.
struct ErrorDetail {
    ErrorKind kind = ErrorKind::Unknown;
    // The failed step: a WinHTTP call ("WinHttpSendRequest"), "HTTP status",
    // one of the HTTP client's rule texts ("HTTP response truncated"), "file"
    // for a file operation, or the error's own text where that names the
    // step ("cannot create launcher.ini temporary file").
    std::string operation;
    std::uint32_t code = 0;        // Win32 code; 0 when the step had none
    std::uint32_t httpStatus = 0;  // the response's status; 0 when none came
    std::wstring target;           // the URL requested, or the file or folder
};

// The one error type raised by the launcher's own code: English UTF-8 text,
// and what it concerned when the raiser knew.
struct LauncherError : std::runtime_error {
    using std::runtime_error::runtime_error;
    LauncherError(const std::string& text, ErrorDetail detail)
        : std::runtime_error(text), detail_(std::make_shared<const ErrorDetail>(std::move(detail))) {}

    // Null when the raiser attached none.
    const std::shared_ptr<const ErrorDetail>& detail() const { return detail_; }

private:
    std::shared_ptr<const ErrorDetail> detail_;  // shared: copying an exception must not throw
};

// A body or file refused by one of the launcher's own checks (its size,
// digest, signature or format): `text`, of kind Refused.
[[noreturn]] void throwRefused(const std::string& text);

// What an error concerned: the detail a LauncherError carries, or, for a
// file-system error, "file" with its first path and its code as a Win32 code.
// Null for anything else.
std::shared_ptr<const ErrorDetail> errorDetailOf(const std::exception& error);
std::shared_ptr<const ErrorDetail> errorDetailOf(const std::exception_ptr& error);
// The kind its detail gives; Unknown without one.
ErrorKind errorKindOf(const std::exception& error);
ErrorKind errorKindOf(const std::exception_ptr& error);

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

// Win32 codes as std::error_code values, the same on every system: message()
// gives Windows' English text (without its final period) for every code the
// POSIX backend maps errno to and for the WinHTTP codes of platform/http.h,
// and "Win32 error <code>" for any other. Codes that have a portable
// std::errc counterpart compare equal to it. So a sharing violation reads
// "The process cannot access the file because it is being used by another
// process" on Linux too, never as errno 32 ("Broken pipe").
const std::error_category& win32Category();
inline std::error_code win32ErrorCode(std::uint32_t code) {
    return {static_cast<int>(code), win32Category()};
}

// A failed file-system operation named after the operation ("exists",
// "create_directories", ...), with the path or paths it was about. what()
// reads as std::filesystem::filesystem_error's does in libstdc++, so texts
// stay as they were before the launcher stopped using std::filesystem:
// "filesystem error: <operation>: <code's message> [<path1>]", then
// " [<path2>]" when there are two, the paths in UTF-8.
class FileSystemError : public std::system_error {
public:
    FileSystemError(const std::string& operation, const std::wstring& path1, std::error_code ec);
    FileSystemError(const std::string& operation, const std::wstring& path1, const std::wstring& path2,
                    std::error_code ec);

    const char* what() const noexcept override;
    const std::wstring& path1() const noexcept;
    const std::wstring& path2() const noexcept;

private:
    struct Details;
    std::shared_ptr<const Details> details_;  // shared: copying an exception must not throw
};

// The one way a Win32 code is shown in a text: text + " (Win32=" + code + ")".
std::string withWin32Code(std::string_view text, std::uint32_t code);
std::wstring withWin32Code(std::wstring_view text, std::uint32_t code);

}  // namespace platform

// "<operation> (Win32=<code>)" with the calling thread's last error, read
// before anything else can change it.
[[noreturn]] void throwWin32Error(std::string_view operation);
std::wstring win32ErrorText(std::wstring_view text);
