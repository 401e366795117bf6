// What both backends share about errors: the Win32 category, the one
// formatter of " (Win32=<code>)" texts and the file-system error. Portable:
// no system call here.

#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace {

// Gives a string literal, so nothing is allocated and the pointer stays valid for the whole run.
// Null means the code has no text here, and message() then falls back to the number. The texts
// carry no final period because FileSystemError puts " [path]" straight after them.
const char* knownMessage(std::uint32_t code) {
    switch (code) {
        case kErrorSuccess: return "The operation completed successfully";
        case kErrorInvalidFunction: return "Incorrect function";
        case kErrorFileNotFound: return "The system cannot find the file specified";
        case kErrorPathNotFound: return "The system cannot find the path specified";
        case kErrorTooManyOpenFiles: return "The system cannot open the file";
        case kErrorAccessDenied: return "Access is denied";
        case kErrorInvalidHandle: return "The handle is invalid";
        case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command";
        case kErrorNotSameDevice: return "The system cannot move the file to a different disk drive";
        case kErrorWriteProtect: return "The media is write protected";
        case kErrorGenFailure: return "A device attached to the system is not functioning";
        case kErrorSharingViolation:
            return "The process cannot access the file because it is being used by another process";
        case kErrorLockViolation:
            return "The process cannot access the file because another process has locked a portion of the file";
        case kErrorHandleEof: return "Reached the end of the file";
        case kErrorNotSupported: return "The request is not supported";
        case kErrorBadNetPath: return "The network path was not found";
        case kErrorNetNameDeleted: return "The specified network name is no longer available";
        case kErrorFileExists: return "The file exists";
        case kErrorInvalidParameter: return "The parameter is incorrect";
        case kErrorBrokenPipe: return "The pipe has been ended";
        case kErrorDiskFull: return "There is not enough space on the disk";
        case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect";
        case kErrorDirNotEmpty: return "The directory is not empty";
        case kErrorBusy: return "The requested resource is in use";
        case kErrorAlreadyExists: return "Cannot create a file when that file already exists";
        case kErrorFilenameTooLong: return "The filename or extension is too long";
        case kErrorDirectoryNameInvalid: return "The directory name is invalid";
        case kErrorIoDevice: return "The request could not be performed because of an I/O device error";
        case kErrorUserMappedFile:
            return "The requested operation cannot be performed on a file with a user-mapped section open";
        case kErrorResourceTypeNotFound: return "The specified resource type cannot be found in the image file";
        case kErrorResourceNameNotFound: return "The specified resource name cannot be found in the image file";
        // WinHTTP (platform/http.h)
        case 12002: return "The operation timed out";
        case 12004: return "An internal error occurred in the Microsoft Windows HTTP Services";
        case 12005: return "The URL is invalid";
        case 12006: return "The URL does not use a recognized protocol";
        case 12007: return "The server name or address could not be resolved";
        case 12029: return "A connection with the server could not be established";
        case 12030: return "The connection with the server was terminated abnormally";
        case 12152: return "The server returned an invalid or unrecognized response";
        case 12175: return "A security error occurred";
        default: return nullptr;
    }
}

// std::error_category compares by address, so two objects of this class would count as different
// categories. Codes are therefore made with the one instance that win32Category() hands out.
class Win32Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }

    // std::error_code stores an int, so the value is cast back to unsigned before it is printed. A
    // code with the top bit set, such as 0x80070005, thus reads "Win32 error 2147942405" and not
    // as a negative number.
    std::string message(int value) const override {
        const auto code = static_cast<std::uint32_t>(value);
        if (const char* text = knownMessage(code)) return text;
        return "Win32 error " + std::to_string(code);
    }

    // This is what makes a comparison such as `ec == std::errc::permission_denied` work on a Win32
    // code. Several codes share one condition: 32, 33 and 170 all equal device_or_resource_busy,
    // so a caller that must tell them apart has to compare value() instead.
    std::error_condition default_error_condition(int value) const noexcept override {
        switch (static_cast<std::uint32_t>(value)) {
            case kErrorFileNotFound:
            case kErrorPathNotFound:
            case kErrorBadNetPath:
            case kErrorNetNameDeleted:
            case kErrorDirectoryNameInvalid: return std::errc::no_such_file_or_directory;
            case kErrorAccessDenied: return std::errc::permission_denied;
            case kErrorTooManyOpenFiles: return std::errc::too_many_files_open;
            case kErrorNotEnoughMemory: return std::errc::not_enough_memory;
            case kErrorNotSameDevice: return std::errc::cross_device_link;
            case kErrorWriteProtect: return std::errc::read_only_file_system;
            case kErrorSharingViolation:
            case kErrorLockViolation:
            case kErrorBusy: return std::errc::device_or_resource_busy;
            case kErrorNotSupported: return std::errc::not_supported;
            case kErrorFileExists:
            case kErrorAlreadyExists: return std::errc::file_exists;
            case kErrorInvalidParameter: return std::errc::invalid_argument;
            case kErrorBrokenPipe: return std::errc::broken_pipe;
            case kErrorDiskFull: return std::errc::no_space_on_device;
            case kErrorDirNotEmpty: return std::errc::directory_not_empty;
            case kErrorFilenameTooLong: return std::errc::filename_too_long;
            case kErrorIoDevice: return std::errc::io_error;
            case 12002: return std::errc::timed_out;
            // A code without a portable counterpart stays in this category, so it equals no
            // std::errc value. Code 38 (end of file), for example, matches only itself.
            default: return {value, *this};
        }
    }
};

}  // namespace

// The local static is built on the first call, also when that call comes from another file's
// static initialisation, and its construction is thread-safe. Everyone gets the same address,
// which the category test in asWin32Code relies on.
const std::error_category& win32Category() {
    static const Win32Category instance;
    return instance;
}

// Everything in the error that owns memory beyond its base class sits here, built once in the
// constructor and never changed afterwards. Copies of the exception share it through the pointer.
struct FileSystemError::Details {
    std::wstring path1, path2;
    std::string what;
};

namespace {

// The leading space belongs to the result, so one or two paths can be appended directly to the
// message.
std::string bracketed(const std::wstring& path) {
    std::string utf8;
    wideToUtf8(path, utf8);
    return " [" + utf8 + "]";
}

}  // namespace

// The base class is initialised before details_, so its what() already holds "operation: message"
// here. The call must stay qualified: plain what() would be this class's own, which reads details_
// before it exists. Operation "exists" with code 5 and path C:\x gives "filesystem error: exists:
// Access is denied [C:\x]".
FileSystemError::FileSystemError(const std::string& operation, const std::wstring& path1, std::error_code ec)
    : std::system_error(ec, operation),
      details_(std::make_shared<Details>(
          Details{path1, {}, "filesystem error: " + std::string(std::system_error::what()) + bracketed(path1)})) {}

// Both paths are always shown, so an empty path2 would leave a trailing " []". An error about a
// single path belongs in the other constructor.
FileSystemError::FileSystemError(const std::string& operation, const std::wstring& path1, const std::wstring& path2,
                                 std::error_code ec)
    : std::system_error(ec, operation),
      details_(std::make_shared<Details>(Details{
          path1, path2,
          "filesystem error: " + std::string(std::system_error::what()) + bracketed(path1) + bracketed(path2)})) {}

// The pointer stays valid as long as any copy of this exception lives, since the copies share the
// text.
const char* FileSystemError::what() const noexcept { return details_->what.c_str(); }
const std::wstring& FileSystemError::path1() const noexcept { return details_->path1; }
// Empty when the error was built with one path.
const std::wstring& FileSystemError::path2() const noexcept { return details_->path2; }

std::string withWin32Code(std::string_view text, std::uint32_t code) {
    return std::string(text) + " (Win32=" + std::to_string(code) + ")";
}

std::wstring withWin32Code(std::wstring_view text, std::uint32_t code) {
    return std::wstring(text) + L" (Win32=" + std::to_wstring(code) + L")";
}

}  // namespace platform

namespace {

// A standard error code as the Win32 code of the same failure, for the few
// that a front end explains; 0 for the rest.
std::uint32_t asWin32Code(const std::error_code& code) {
    // One of our own codes is passed on unchanged, even if the table below lacks it. Going through
    // the table would also lose detail: 33 (lock violation) equals device_or_resource_busy and
    // would come back as 32.
    if (code.category() == platform::win32Category()) return static_cast<std::uint32_t>(code.value());
    const std::pair<std::errc, std::uint32_t> known[] = {
        {std::errc::no_such_file_or_directory, platform::kErrorFileNotFound},
        {std::errc::not_a_directory, platform::kErrorPathNotFound},
        {std::errc::permission_denied, platform::kErrorAccessDenied},
        {std::errc::operation_not_permitted, platform::kErrorAccessDenied},
        {std::errc::read_only_file_system, platform::kErrorWriteProtect},
        {std::errc::device_or_resource_busy, platform::kErrorSharingViolation},
        {std::errc::text_file_busy, platform::kErrorSharingViolation},
        {std::errc::no_space_on_device, platform::kErrorDiskFull},
    };
    // The comparison goes through the code's own category, so errno values match as well: EACCES
    // and EPERM both end as 5. The first matching row wins.
    for (const auto& [condition, win32] : known)
        if (code == condition) return win32;
    // errorKindOfCode turns 0 into Unknown, so the caller still gets a detail with the path, just
    // without a cause.
    return 0;
}

}  // namespace

ErrorKind errorKindOfCode(std::uint32_t code) {
    switch (code) {
        case platform::kErrorDiskFull:
            return ErrorKind::DiskFull;
        case platform::kErrorAccessDenied:
        case platform::kErrorWriteProtect:
            return ErrorKind::NoAccess;
        case platform::kErrorSharingViolation:
        case platform::kErrorLockViolation:
            return ErrorKind::InUse;
        case platform::kErrorFileNotFound:
        case platform::kErrorPathNotFound:
        case platform::kErrorDirectoryNameInvalid:
            return ErrorKind::NotFound;
        default:
            return ErrorKind::Unknown;
    }
}

// The casts test the object's real type, so `error` must be the caught exception itself and not a
// copy sliced to std::exception. A LauncherError raised without a detail gives null here too.
std::shared_ptr<const ErrorDetail> errorDetailOf(const std::exception& error) {
    if (const auto* own = dynamic_cast<const LauncherError*>(&error)) return own->detail();
    if (const auto* file = dynamic_cast<const platform::FileSystemError*>(&error)) {
        try {
            const std::uint32_t code = asWin32Code(file->code());
            // A sharing violation on a path becomes {InUse, "file", 32, 0, path}. The second path
            // of a two-path error is not carried over.
            return std::make_shared<const ErrorDetail>(
                ErrorDetail{errorKindOfCode(code), "file", code, 0, file->path1()});
        } catch (...) {
            return nullptr;  // a path that does not convert, or no memory: nothing to add
        }
    }
    return nullptr;
}

std::shared_ptr<const ErrorDetail> errorDetailOf(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so this test has to come first.
    if (!error) return nullptr;
    try {
        // The standard offers no other way to look inside an exception_ptr. The object is caught
        // by reference, which keeps its real type for the casts in the other overload.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorDetailOf(e);
    } catch (...) {
        // Something that does not derive from std::exception was thrown, such as an int.
        return nullptr;
    }
}

// Only the kind tells a caller anything here: code, status and target stay empty, so whatever
// identifies the refused item has to be in `text`.
void throwRefused(const std::string& text) {
    throw LauncherError(text, ErrorDetail{ErrorKind::Refused, "refused", 0, 0, {}});
}

ErrorKind errorKindOf(const std::exception& error) {
    const std::shared_ptr<const ErrorDetail> detail = errorDetailOf(error);
    return detail ? detail->kind : ErrorKind::Unknown;
}

// A null pointer gives Unknown as well, since errorDetailOf answers null for it.
ErrorKind errorKindOf(const std::exception_ptr& error) {
    const std::shared_ptr<const ErrorDetail> detail = errorDetailOf(error);
    return detail ? detail->kind : ErrorKind::Unknown;
}

// The error carries no detail, so errorKindOf answers Unknown for it even when the code is one
// errorKindOfCode knows. With last error 112 and operation "write", the text is "write
// (Win32=112)" and the kind is still Unknown.
void throwWin32Error(std::string_view operation) {
    const std::uint32_t code = platform::lastError();
    throw LauncherError(platform::withWin32Code(operation, code));
}

// The argument is evaluated before the last error is read, so building `text` in the call must not
// involve anything that changes that error.
std::wstring win32ErrorText(std::wstring_view text) {
    const std::uint32_t code = platform::lastError();
    return platform::withWin32Code(text, code);
}
