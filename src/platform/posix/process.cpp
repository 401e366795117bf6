/*
 * Starts, waits for and lists processes through POSIX calls and /proc, with wide strings at its
 * interface. The start functions build a UTF-8 argv and meet in spawn(), which reports failure
 * through failErrno(). runProcess() builds on startProcess() and reaps its own child with waitpid,
 * whereas waitForProcess() takes a bare process id and learns that it ended, not its exit code.
 * Text in Windows command-line syntax goes through splitArguments(); splitCommandLine() first
 * takes off the program name, which follows other quoting rules.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/posix/native_name.h"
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
    // The process may have ended since /proc was listed; a failed open then counts as having no
    // name, not as an error.
    const int fd = ::open((procDir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    // One read is enough for a name; an argument longer than the buffer comes back cut to 4096
    // bytes.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) return {};
    std::string text(buffer, static_cast<std::size_t>(got));
    return text.substr(0, text.find('\0'));
}

// Windows command-line splitting (the rules of CommandLineToArgvW for the
// arguments after the program name), so that parameters mean under Wine what
// they mean on Windows.
std::vector<std::wstring> splitArguments(std::wstring_view text) {
    std::vector<std::wstring> args;
    std::wstring current;
    // started tells an empty argument from none: a bare "" adds nothing to current but must still
    // yield one empty string.
    bool inQuotes = false, started = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\\') {
            std::size_t n = 0;
            while (i < text.size() && text[i] == L'\\') ++n, ++i;
            // Backslashes are special only before a quote: each pair gives one, and an odd one
            // makes the quote literal. Three and a quote give \", while two and a quote give one
            // backslash and leave the quote to act.
            if (i < text.size() && text[i] == L'"') {
                current.append(n / 2, L'\\');
                if (n % 2 == 1) current.push_back(L'"');
                else --i;  // the quote opens or closes a quoted run
            } else {
                current.append(n, L'\\');
                // i already stands past the run; stepping back lets the loop's ++i land on the
                // character after it.
                --i;
            }
            started = true;
        } else if (c == L'"') {
            // Inside a quoted run a doubled quote is one literal quote and the run goes on, so
            // "a""b" gives a"b.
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
    // The posix_spawn functions return their error code and need not set errno, so it is copied
    // there for failErrno() to read.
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
    const std::string dir = workingDir.empty() ? std::string() : detail::nativeName(workingDir);
    if (!dir.empty()) {
        if (int err = ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()); err != 0) {
            errno = err;
            return detail::failErrno();
        }
    }
    std::vector<char*> raw;
    // raw only borrows the strings of argv, which must stay alive and unchanged until the spawn
    // call returns.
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

// Appends to names without clearing it. A process can add two entries, its executable link and its
// first argument, or none when neither can be read.
bool runningProcessNames(std::vector<std::wstring>& names) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return detail::failErrno();
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view id = entry->d_name;
        if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const std::string dir = "/proc/" + std::string(id);
        char target[PATH_MAX];
        const ssize_t length = ::readlink((dir + "/exe").c_str(), target, sizeof target);
        // readlink adds no terminating NUL, so the returned length bounds the text.
        if (length > 0) names.push_back(wideName(std::string_view(target, static_cast<std::size_t>(length))));
        const std::string first = firstArgument(dir);
        if (!first.empty()) names.push_back(wideName(first));
    }
    ::closedir(proc);
    return true;
}

// Finds wine through PATH; a true result says that wine was started, not that the program ran
// under it.
bool startWindowsProgram(const std::wstring& path, const std::wstring& parameters, const std::wstring& workingDir) {
    std::vector<std::string> argv{"wine", detail::nativeName(path)};
    for (const auto& arg : splitArguments(parameters)) argv.push_back(utf8(arg));
    return spawn("wine", true, argv, workingDir, nullptr);
}

bool startProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                  const std::wstring& workingDir, std::uint32_t* pid) {
    const std::string file = detail::nativeName(program);
    std::vector<std::string> argv{file};
    for (const auto& arg : arguments) argv.push_back(utf8(arg));
    return spawn(file, false, argv, workingDir, pid);
}

bool startCommandLine(const std::wstring& program, const std::wstring& commandLine, const std::wstring& workingDir,
                      unsigned) {
    const std::vector<std::wstring> split = splitCommandLine(commandLine);
    const std::string file = detail::nativeName(program);
    std::vector<std::string> argv{file};
    // Entry 0 is the name written in the command line; argv already starts with the one from
    // program, which is also the file executed.
    for (std::size_t i = 1; i < split.size(); ++i) argv.push_back(utf8(split[i]));
    return spawn(file, false, argv, workingDir, nullptr);
}

// exitCode must not be null and is written only when the child ends in time. A timeout does not
// stop the child; pid, if given, is set before the wait and still identifies it.
bool runProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                const std::wstring& workingDir, std::uint32_t timeoutMs, std::uint32_t* exitCode,
                std::uint32_t* pid) {
    std::uint32_t child = 0;
    if (!startProcess(program, arguments, workingDir, &child)) return false;
    if (pid != nullptr) *pid = child;
    const std::uint64_t end = monotonicMs() + timeoutMs;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child runs. Once it has ended, exit code 3 is reported as 3
        // and death by signal 9 as 128 + 9 = 137.
        const pid_t done = ::waitpid(static_cast<pid_t>(child), &status, WNOHANG);
        if (done == static_cast<pid_t>(child)) {
            *exitCode = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                          : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
            return true;
        }
        if (done < 0 && errno != EINTR) return detail::failErrno();
        if (monotonicMs() >= end) {
            setLastError(kErrorWaitTimeout);
            return false;
        }
        sleepMs(10);
    }
}

ProcessWait waitForProcess(std::uint32_t pid, std::uint32_t timeoutMs) {
    // kill() takes zero and negative ids as process groups, and values above INT_MAX would turn
    // negative in pid_t.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ProcessWait::NotOpened;
    const std::uint64_t end = monotonicMs() + timeoutMs;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0 && errno != ENOSYS) return ProcessWait::NotOpened;
    if (fd < 0) {
        // Kernels before 5.3: ask whether the id still exists. A process that
        // ended but was not reaped still does, so this may wait too long.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return ProcessWait::NotOpened;
        // Signal 0 sends nothing and just tests the id. Only ESRCH proves it gone: a refusal with
        // EPERM means the process exists.
        while (!(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
            if (monotonicMs() >= end) return ProcessWait::TimedOut;
            sleepMs(50);
        }
        return ProcessWait::Ended;
    }
    File owner(fd);
    for (;;) {
        const std::uint64_t now = monotonicMs();
        const std::uint64_t left = now >= end ? 0 : end - now;
        pollfd watch{fd, POLLIN, 0};
        // A pidfd turns readable when its process ends. poll takes an int and treats a negative
        // one as endless, so a timeout of 3000000000 ms is capped at 2147483647 and the loop waits
        // out the rest.
        const int ready = ::poll(&watch, 1, static_cast<int>(left < INT_MAX ? left : INT_MAX));
        if (ready > 0) return ProcessWait::Ended;
        if (ready == 0 && monotonicMs() >= end) return ProcessWait::TimedOut;
        if (ready < 0 && errno != EINTR) {
            detail::failErrno();
            return ProcessWait::Failed;
        }
    }
}

std::wstring currentExecutablePath() {
    std::string buffer(1024, '\0');
    for (;;) {
        const ssize_t got = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (got < 0) {
            detail::failErrno();
            return {};
        }
        // readlink cuts silently, so a completely filled buffer may hold a partial path; only a
        // shorter result is known to be whole.
        if (static_cast<std::size_t>(got) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(got));
            break;
        }
        // The buffer doubles from 1024 to 131072 bytes, room for 32768 characters of four bytes
        // each; a path that still fills it is given up, without setting lastError().
        if (buffer.size() >= 4 * 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
    std::wstring path = wideName(buffer);
    return path.size() > 32767 ? std::wstring() : path;
}

std::wstring temporaryFolder() {
    const char* configured = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to /tmp, so the folder does not depend on the
    // current directory and back() has a character to look at.
    std::string folder = configured != nullptr && configured[0] == '/' ? configured : "/tmp";
    if (folder.back() != '/') folder.push_back('/');
    std::wstring wide = wideName(folder);
    return wide.size() > 32767 ? std::wstring() : wide;
}

bool processArguments(std::vector<std::wstring>& arguments) {
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return detail::failErrno();
    File owner(fd);
    std::string text;
    char buffer[4096];
    // The list can exceed one buffer, so it is gathered whole before splitting; a failed read thus
    // leaves arguments untouched.
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return detail::failErrno();
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // Each argument ends in a NUL, so empty ones survive: a, NUL, NUL, b, NUL gives a, an empty
    // string and b. The last NUL moves start to the end and adds nothing.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        arguments.push_back(wideName(std::string_view(text).substr(start, stop - start)));
        start = stop + 1;
    }
    return true;
}

// The result has at least one entry, the program name, which startCommandLine() skips.
std::vector<std::wstring> splitCommandLine(const std::wstring& commandLine) {
    // CommandLineToArgvW answers an empty line with the program's own path.
    if (commandLine.empty()) return {currentExecutablePath()};
    // The program name knows no escapes: a quoted one ends at the next quote.
    std::wstring program;
    std::size_t i = 0;
    if (commandLine[0] == L'"') {
        for (i = 1; i < commandLine.size() && commandLine[i] != L'"'; ++i) program.push_back(commandLine[i]);
        // Steps over the closing quote, which would otherwise open a quoted run in
        // splitArguments(). Without one, the name takes the whole rest of the line.
        if (i < commandLine.size()) ++i;
    } else {
        for (; i < commandLine.size() && commandLine[i] != L' ' && commandLine[i] != L'\t'; ++i)
            program.push_back(commandLine[i]);
    }
    std::vector<std::wstring> arguments{std::move(program)};
    for (auto& argument : splitArguments(std::wstring_view(commandLine).substr(i))) arguments.push_back(std::move(argument));
    return arguments;
}

}  // namespace platform
