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
// with kErrorFileNotFound. False on failure with lastError() set (Windows:
// the shell's answer, 11 for a file that is no program).
bool startWindowsProgram(const std::wstring& path, const std::wstring& parameters, const std::wstring& workingDir);

// Starts a native program with these arguments (after the program name) in
// `workingDir` (empty: this process's) and does not wait. Its standard streams
// are not the caller's (the null device on POSIX, none on Windows). *pid,
// when given, receives its id.
bool startProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                  const std::wstring& workingDir, std::uint32_t* pid = nullptr);

enum StartFlags : unsigned {
    kStartNormal = 0,
    kStartNoWindow = 1,  // CREATE_NO_WINDOW: no console for a console program
};

// Starts `program` with `commandLine` as its whole command line (the program
// name first, as the program will see it) and does not wait. Windows:
// CreateProcessW with no handle inheritance, this environment, default
// start-up information; both handles are closed at once. POSIX: the command
// line is split by the Windows rules (splitCommandLine), the standard streams
// go to the null device, and `flags` mean nothing. `workingDir` empty: this
// process's.
bool startCommandLine(const std::wstring& program, const std::wstring& commandLine, const std::wstring& workingDir,
                      unsigned flags);

// Starts a program as startProcess does and waits up to `timeoutMs` for it to
// end. True with its exit code; false when it could not start (lastError) or
// is still running (kErrorWaitTimeout; it is left running). *pid, when given,
// receives its id once it started. On POSIX the ended child is reaped.
bool runProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                const std::wstring& workingDir, std::uint32_t timeoutMs, std::uint32_t* exitCode,
                std::uint32_t* pid = nullptr);

enum class ProcessWait {
    Ended,
    TimedOut,
    Failed,     // the wait itself failed; lastError says why
    NotOpened,  // no such process to wait for, normally because it has ended
};
// Waits up to `timeoutMs` for the process `pid` to end. Windows: OpenProcess
// with SYNCHRONIZE, then WaitForSingleObject. POSIX: a pidfd polled for the
// end; a process that has ended but is not yet reaped counts as ended. Any
// thread.
ProcessWait waitForProcess(std::uint32_t pid, std::uint32_t timeoutMs);

// Full path of the running executable; empty when the system cannot tell or
// it is longer than 32767 characters. Windows: GetModuleFileNameW into 1024
// characters, the buffer doubled while the path fills it, up to 32768.
// POSIX: /proc/self/exe.
std::wstring currentExecutablePath();

// The user's folder for temporary files, ending with a separator; empty when
// it cannot be read or is longer than 32767 characters. Windows: GetTempPathW.
// POSIX: $TMPDIR when it is an absolute path, else /tmp.
std::wstring temporaryFolder();

// This process's command line as arguments, the program name first. Windows:
// GetCommandLineW split by CommandLineToArgvW. POSIX: /proc/self/cmdline.
// False when it cannot be read.
bool processArguments(std::vector<std::wstring>& arguments);

// The arguments CommandLineToArgvW makes of a whole command line: the program
// name by its own rule (up to the closing quote or the first blank), then
// each argument with backslashes doubled only before a quote. POSIX: the same
// rules written out, so that a command line means the same on both.
std::vector<std::wstring> splitCommandLine(const std::wstring& commandLine);

}  // namespace platform
