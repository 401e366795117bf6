#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

namespace platform {

std::uint32_t currentProcessId() { return ::GetCurrentProcessId(); }

namespace {

// Quotes one argument so that CommandLineToArgvW and the C runtime read it back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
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
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

}  // namespace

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
    if (!::ShellExecuteExW(&info)) return false;
    if (info.hProcess != nullptr) ::CloseHandle(info.hProcess);
    return true;
}

bool startProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                  const std::wstring& workingDir, std::uint32_t* pid) {
    std::wstring line;
    appendQuoted(line, program);
    for (const auto& arg : arguments) {
        line.push_back(L' ');
        appendQuoted(line, arg);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          workingDir.empty() ? nullptr : workingDir.c_str(), &startup, &info))
        return false;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    if (pid != nullptr) *pid = info.dwProcessId;
    return true;
}

}  // namespace platform
