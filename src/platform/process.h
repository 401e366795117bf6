#pragma once
// Processes: this one's id, the running ones, starting new ones. Functions
// that return bool set lastError() on failure.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

std::uint32_t currentProcessId();

// Appends the executable names of the running processes as the system gives
// them, possibly with folders and in either separator style; a process may
// give more than one name. Windows: the Toolhelp snapshot's szExeFile. POSIX:
// the target of /proc/PID/exe and argv[0]; a Windows program under Wine shows
// its .exe path only in the latter. Processes that cannot be read (other
// users', ended ones) are skipped. False only when there is no snapshot at
// all. Any thread.
bool runningProcessNames(std::vector<std::wstring>& names);

// Starts a Windows program and does not wait for it. `parameters` is one
// command-line text (empty: none), `workingDir` its working folder. Windows:
// ShellExecuteExW, verb "open", SW_SHOWNORMAL; the process handle is closed
// at once. POSIX: `wine` from PATH runs it (parameters split as a Windows
// command line), its standard streams on /dev/null; no wine on PATH fails
// with kErrorFileNotFound.
bool startWindowsProgram(const std::wstring& path, const std::wstring& parameters, const std::wstring& workingDir);

// Starts a native program with these arguments (after the program name) in
// `workingDir` (empty: this process's) and does not wait. Its standard streams
// are not the caller's (the null device on POSIX, none on Windows). *pid,
// when given, receives its id.
bool startProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                  const std::wstring& workingDir, std::uint32_t* pid = nullptr);

}  // namespace platform
