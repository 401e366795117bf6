#pragma once
// Files the admin tools write where the user said. One rule for all of them:
// a regular file or a new name is replaced atomically (writeAtomicFile), so a
// failure leaves the old file whole; a character device or a pipe (a
// terminal, /dev/null, a FIFO another program reads) is opened and written
// through, as a shell redirection writes it; anything else, a symbolic link
// above all, is refused before a byte is written, so that neither the link
// nor what it points to changes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/bytes.h"

enum class OutputWay { Replace, WriteThrough };

// How writeOutputFile writes `path`; raises LauncherError naming the path
// ("cannot write PATH: it is a symbolic link; ...") where it refuses.
// `dashIsStdout`: the tool takes "-" for standard output, which the refusal
// of a link then suggests (/dev/stdout is one).
OutputWay checkOutputPath(const std::wstring& path, bool dashIsStdout = false);

// Writes `content` to `path` as above, or with `dashIsStdout` to standard
// output when `path` is "-". Raises LauncherError naming the path:
// "cannot write PATH (Win32=N)" when a write fails.
void writeOutputFile(const std::wstring& path, const std::uint8_t* data, std::size_t size, bool dashIsStdout = false);
inline void writeOutputFile(const std::wstring& path, const Bytes& content, bool dashIsStdout = false) {
    writeOutputFile(path, content.data(), content.size(), dashIsStdout);
}
