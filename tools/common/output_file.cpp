/*
 * Puts a finished block of bytes where the user asked: on standard output, in a file replaced as a
 * whole, or straight into a device or pipe. What already stands at the path decides the way, and
 * links, folders and other kinds are refused with an exception. The write repeats the path check
 * itself, so calling the check earlier only serves to fail sooner.
 */
#include "output_file.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kWritePiece = 1u << 24;

// Being noreturn, it lets the cases below end without a break and the function end without a
// return value.
[[noreturn]] void refuse(const std::wstring& path, const std::string& reason) {
    throw LauncherError("cannot write " + toUtf8(path) + ": " + reason);
}

}  // namespace

OutputWay checkOutputPath(const std::wstring& path, bool dashIsStdout) {
    switch (platform::nodeKindOrThrow(path, "status")) {
        case platform::NodeKind::Missing:
        case platform::NodeKind::File: return OutputWay::Replace;
        case platform::NodeKind::CharDevice:
        case platform::NodeKind::Pipe: return OutputWay::WriteThrough;
        case platform::NodeKind::Link:
            refuse(path, std::string("it is a symbolic link, which is left as it is, and so is the file it points "
                                     "to; give that file itself") +
                             (dashIsStdout ? ", or - for standard output" : ""));
        case platform::NodeKind::Directory: refuse(path, "it is a folder");
        case platform::NodeKind::Other: break;
    }
    refuse(path, "it is neither a regular file nor a character device or pipe");
}

void writeOutputFile(const std::wstring& path, const std::uint8_t* data, std::size_t size, bool dashIsStdout) {
    if (dashIsStdout && path == L"-") {
        if (!platform::writeOutBytes(data, size)) throwWin32Error("cannot write to standard output");
        return;
    }
    const std::string failure = "cannot write " + toUtf8(path);
    if (checkOutputPath(path, dashIsStdout) == OutputWay::Replace) {
        if (!writeAtomicFile(path, data, size)) throwWin32Error(failure);
        return;
    }
    // Opened as it is: no truncation (a device or pipe has no length), no
    // lock, no flush (neither has a disk behind it to flush to).
    const platform::FileOpen how{platform::FileAccess::Write, platform::kShareRead | platform::kShareWrite,
                                 platform::FileCreate::OpenExisting, platform::kHintNone};
    // OpenExisting makes the open fail if the device or pipe has gone since the check, instead of
    // creating an ordinary file in its place.
    platform::File out = platform::openFile(path, how);
    if (!out.isOpen()) throwWin32Error(failure);
    // With pieces of at most 1 << 24 bytes (16 MiB), 40 MiB goes out as 16, 16 and 8. An empty
    // block writes nothing.
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = size - done < kWritePiece ? size - done : kWritePiece;
        if (!platform::writeAll(out, data + done, piece)) throwWin32Error(failure);
        done += piece;
    }
}
