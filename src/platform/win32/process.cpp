/*
 * Starts programs, waits for them, lists what is running and takes command lines apart. An
 * argument list is quoted and joined into one string before createProcess hands it to Windows;
 * startCommandLine passes its line on as given, and startWindowsProgram goes through the shell
 * instead. Both functions that wait save the last error across CloseHandle, so the caller can
 * still read why a wait failed.
 */
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include "platform/error.h"

namespace platform {

std::uint32_t currentProcessId() { return ::GetCurrentProcessId(); }

namespace {

// Quotes one argument so that CommandLineToArgvW and the C runtime read it back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument has to be written as "", or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows, so a run is held back until the next
        // character is known. Before a quote it is doubled, plus one to escape the quote: a\"b is
        // written as a\\\"b.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    // The closing quote comes next, so a trailing run is doubled as well; otherwise the last
    // backslash would escape that quote and the argument would run on into the next.
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

}  // namespace

// Appends to names without clearing it: bare file names, and a program running twice appears
// twice.
bool runningProcessNames(std::vector<std::wstring>& names) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        names.emplace_back(entry.szExeFile);
    ::CloseHandle(snapshot);
    return true;
}

bool startWindowsProgram(const std::wstring& path, const std::wstring& parameters, const std::wstring& workingDir) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"open";
    info.lpFile = path.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.lpDirectory = workingDir.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
        // The shell's own answer, a Win32 code up to 32 (2 not found, 5 access
        // denied, 11 not a program): Wine leaves an unrelated last error.
        const auto answer = reinterpret_cast<INT_PTR>(info.hInstApp);
        if (answer > 0 && answer <= 32) ::SetLastError(static_cast<DWORD>(answer));
        return false;
    }
    // The handle can be null even on success, when the shell passes the request to a process
    // already running.
    if (info.hProcess != nullptr) ::CloseHandle(info.hProcess);
    return true;
}

namespace {

std::wstring quotedCommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    std::wstring line;
    appendQuoted(line, program);
    for (const auto& arg : arguments) {
        line.push_back(L' ');
        appendQuoted(line, arg);
    }
    return line;
}

// The line is taken by value: CreateProcessW may write into it.
bool createProcess(const std::wstring& program, std::wstring line, const std::wstring& workingDir, DWORD creation,
                   PROCESS_INFORMATION& info) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // No handles are inherited, and an empty workingDir becomes null, which starts the child in
    // the caller's current directory.
    return ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, creation, nullptr,
                            workingDir.empty() ? nullptr : workingDir.c_str(), &startup, &info) != 0;
}

}  // namespace

bool startProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                  const std::wstring& workingDir, std::uint32_t* pid) {
    PROCESS_INFORMATION info{};
    if (!createProcess(program, quotedCommandLine(program, arguments), workingDir, CREATE_NO_WINDOW, info))
        return false;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    // With both handles closed nothing reserves the id: once the process ends, Windows may give
    // the number to another.
    if (pid != nullptr) *pid = info.dwProcessId;
    return true;
}

// The child takes its argv[0] from commandLine, so the line must begin with the program's name,
// already quoted where needed.
bool startCommandLine(const std::wstring& program, const std::wstring& commandLine, const std::wstring& workingDir,
                      unsigned flags) {
    PROCESS_INFORMATION info{};
    if (!createProcess(program, commandLine, workingDir, (flags & kStartNoWindow) ? CREATE_NO_WINDOW : 0, info))
        return false;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return true;
}

// A timeout gives up only the wait; the child keeps running. *pid is set before the wait and so is
// usable afterwards, while *exitCode is written only on success.
bool runProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                const std::wstring& workingDir, std::uint32_t timeoutMs, std::uint32_t* exitCode,
                std::uint32_t* pid) {
    PROCESS_INFORMATION info{};
    if (!createProcess(program, quotedCommandLine(program, arguments), workingDir, CREATE_NO_WINDOW, info))
        return false;
    ::CloseHandle(info.hThread);
    if (pid != nullptr) *pid = info.dwProcessId;
    const DWORD waited = ::WaitForSingleObject(info.hProcess, timeoutMs);
    DWORD code = 0;
    const bool ended = waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(info.hProcess, &code);
    // A wait that times out sets no last error, so WAIT_TIMEOUT is reported in its place.
    const DWORD error = waited == WAIT_TIMEOUT ? static_cast<DWORD>(WAIT_TIMEOUT) : ::GetLastError();
    ::CloseHandle(info.hProcess);
    if (!ended) {
        ::SetLastError(error);
        return false;
    }
    *exitCode = code;
    return true;
}

// NotOpened also covers a process that is already gone, as its id can no longer be opened.
ProcessWait waitForProcess(std::uint32_t pid, std::uint32_t timeoutMs) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return ProcessWait::NotOpened;
    const DWORD waited = ::WaitForSingleObject(process, timeoutMs);
    const DWORD error = ::GetLastError();
    ::CloseHandle(process);
    ::SetLastError(error);
    if (waited == WAIT_OBJECT_0) return ProcessWait::Ended;
    if (waited == WAIT_TIMEOUT) return ProcessWait::TimedOut;
    return ProcessWait::Failed;
}

std::wstring currentExecutablePath() {
    for (DWORD size = 1024; size <= 32768; size *= 2) {
        std::wstring buffer(size, L'\0');
        const DWORD got = ::GetModuleFileNameW(nullptr, buffer.data(), size);
        if (got == 0) return {};
        // A path that does not fit is cut off and size itself is returned, so the loop doubles the
        // buffer: 1500 characters fail at 1024 and fit at 2048.
        if (got < size) {
            buffer.resize(got);
            return buffer;
        }
    }
    return {};
}

std::wstring temporaryFolder() {
    std::wstring buffer(32768, L'\0');
    const DWORD got = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    // On success the count leaves out the terminating null, so 32767 is the most this buffer can
    // hold.
    if (got == 0 || got > 32767) return {};
    buffer.resize(got);
    return buffer;
}

namespace {

bool splitInto(const wchar_t* commandLine, std::vector<std::wstring>& arguments) {
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(commandLine, &count);
    if (argv == nullptr) return false;
    for (int i = 0; i < count; ++i) arguments.emplace_back(argv[i]);
    ::LocalFree(argv);
    return true;
}

}  // namespace

bool processArguments(std::vector<std::wstring>& arguments) { return splitInto(::GetCommandLineW(), arguments); }

// A failed parse gives an empty vector, but an empty commandLine gives the current executable's
// path, as CommandLineToArgvW defines it.
std::vector<std::wstring> splitCommandLine(const std::wstring& commandLine) {
    std::vector<std::wstring> arguments;
    splitInto(commandLine.c_str(), arguments);
    return arguments;
}

}  // namespace platform
