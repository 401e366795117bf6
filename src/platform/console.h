#pragma once
// Terminal output and the command line of the console front end.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The program's arguments without the program name, as wide text.
std::vector<std::wstring> commandLineArguments(int argc, char** argv);

// Writes text to stdout/stderr: UTF-8 in a pipe or file; Unicode on a console.
void writeOut(std::wstring_view text);
void writeErr(std::wstring_view text);
// Writes bytes to stdout exactly as they are, whatever stdout is (a pipe, a
// file, a console): nothing turns LF into CR LF. False with lastError() when
// the bytes cannot all be written (a closed pipe, a full disk).
bool writeOutBytes(const void* data, std::size_t size);

bool stderrIsTerminal();

// The width in columns of the terminal (console window) stderr writes to,
// asked afresh on each call so that a resized window is seen at once; 80
// when stderr is no terminal or its size cannot be read. Any thread.
int terminalColumns();

// From now on Ctrl-C (or Ctrl-Break, or SIGINT/SIGTERM) sets `*flag` instead
// of ending the process, so that a running operation stops at its next poll.
void cancelOnInterrupt(std::atomic<bool>* flag);

}  // namespace platform
