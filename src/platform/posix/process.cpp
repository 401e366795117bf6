#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/posix/posix_error.h"
#include "platform/text.h"

extern char** environ;

namespace platform {

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

std::wstring wideName(std::string_view utf8) {
    std::wstring out;
    utf8ToWide(utf8, out, false);
    return out;
}

// The first NUL-terminated field of /proc/PID/cmdline; empty for kernel
// threads and zombies.
std::string firstArgument(const std::string& procDir) {
    const int fd = ::open((procDir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) return {};
    std::string text(buffer, static_cast<std::size_t>(got));
    return text.substr(0, text.find('\0'));
}

// Windows command-line splitting (the rules of CommandLineToArgvW for the
// arguments after the program name), so that parameters mean under Wine what
// they mean on Windows.
std::vector<std::wstring> splitCommandLine(const std::wstring& text) {
    std::vector<std::wstring> args;
    std::wstring current;
    bool inQuotes = false, started = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\\') {
            std::size_t n = 0;
            while (i < text.size() && text[i] == L'\\') ++n, ++i;
            if (i < text.size() && text[i] == L'"') {
                current.append(n / 2, L'\\');
                if (n % 2 == 1) current.push_back(L'"');
                else --i;  // the quote opens or closes a quoted run
            } else {
                current.append(n, L'\\');
                --i;
            }
            started = true;
        } else if (c == L'"') {
            if (inQuotes && i + 1 < text.size() && text[i + 1] == L'"') {
                current.push_back(L'"');
                ++i;
            } else {
                inQuotes = !inQuotes;
            }
            started = true;
        } else if ((c == L' ' || c == L'\t') && !inQuotes) {
            if (started) args.push_back(std::move(current));
            current.clear();
            started = false;
        } else {
            current.push_back(c);
            started = true;
        }
    }
    if (started) args.push_back(std::move(current));
    return args;
}

// posix_spawn with the standard streams on /dev/null, so that a started
// program never holds the caller's pipes or terminal.
bool spawn(const std::string& program, bool searchPath, const std::vector<std::string>& argv,
           const std::wstring& workingDir, std::uint32_t* pid) {
    posix_spawn_file_actions_t actions;
    if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) {
        errno = err;
        return detail::failErrno();
    }
    std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> guard(
        &actions, ::posix_spawn_file_actions_destroy);
    for (int fd = 0; fd <= 2; ++fd) {
        const int err = ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        if (err != 0) {
            errno = err;
            return detail::failErrno();
        }
    }
    const std::string dir = workingDir.empty() ? std::string() : fsPath(workingDir).native();
    if (!dir.empty()) {
        if (int err = ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()); err != 0) {
            errno = err;
            return detail::failErrno();
        }
    }
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t child = 0;
    const int err = searchPath ? ::posix_spawnp(&child, program.c_str(), &actions, nullptr, raw.data(), environ)
                               : ::posix_spawn(&child, program.c_str(), &actions, nullptr, raw.data(), environ);
    if (err != 0) {
        errno = err;
        return detail::failErrno();
    }
    if (pid != nullptr) *pid = static_cast<std::uint32_t>(child);
    return true;
}

std::string utf8(const std::wstring& text) {
    std::string out;
    wideToUtf8(text, out);
    return out;
}

}  // namespace

bool runningProcessNames(std::vector<std::wstring>& names) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return detail::failErrno();
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view id = entry->d_name;
        if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const std::string dir = "/proc/" + std::string(id);
        char target[PATH_MAX];
        const ssize_t length = ::readlink((dir + "/exe").c_str(), target, sizeof target);
        if (length > 0) names.push_back(wideName(std::string_view(target, static_cast<std::size_t>(length))));
        const std::string first = firstArgument(dir);
        if (!first.empty()) names.push_back(wideName(first));
    }
    ::closedir(proc);
    return true;
}

bool startWindowsProgram(const std::wstring& path, const std::wstring& parameters, const std::wstring& workingDir) {
    std::vector<std::string> argv{"wine", fsPath(path).native()};
    for (const auto& arg : splitCommandLine(parameters)) argv.push_back(utf8(arg));
    return spawn("wine", true, argv, workingDir, nullptr);
}

bool startProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                  const std::wstring& workingDir, std::uint32_t* pid) {
    const std::string file = fsPath(program).native();
    std::vector<std::string> argv{file};
    for (const auto& arg : arguments) argv.push_back(utf8(arg));
    return spawn(file, false, argv, workingDir, pid);
}

}  // namespace platform
