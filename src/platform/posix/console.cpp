/*
 * Connects the program's wide text with the UTF-8 of a POSIX terminal, for arguments coming in and
 * messages going out. Raw bytes skip the stdio buffer and go straight to the descriptor. Terminal
 * questions are asked of standard error, and interrupt signals only set a flag the caller owns.
 */
#include "platform/console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/posix_error.h"
#include "platform/text.h"

namespace platform {

std::vector<std::wstring> commandLineArguments(int argc, char** argv) {
    std::vector<std::wstring> args;
    // Starts at 1 to leave out the program name.
    for (int i = 1; i < argc; ++i) {
        std::wstring arg;
        utf8ToWide(argv[i], arg, false);
        args.push_back(std::move(arg));
    }
    return args;
}

namespace {
void writeTo(std::FILE* stream, std::wstring_view text) {
    std::string bytes;
    wideToUtf8(text, bytes);
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}
}  // namespace

void writeOut(std::wstring_view text) { writeTo(stdout, text); }
void writeErr(std::wstring_view text) { writeTo(stderr, text); }

bool writeOutBytes(const void* data, std::size_t size) {
    std::fflush(stdout);  // text written before stays before
    const auto* in = static_cast<const char*>(data);
    for (std::size_t done = 0; done < size;) {
        // write may take fewer bytes than offered, so `done` advances by what it took; a call
        // interrupted by a signal is repeated.
        const ssize_t n = ::write(STDOUT_FILENO, in + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return detail::failErrno();
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}
bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int terminalColumns() {
    struct winsize size {};
    // Falls back to 80 when standard error is no terminal or reports no width.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
    return size.ws_col;
}

namespace {
std::atomic<bool>* interruptFlag = nullptr;
// Only a lock-free store: all a signal handler may do.
void onSignal(int) { interruptFlag->store(true); }
}  // namespace

void cancelOnInterrupt(std::atomic<bool>* flag) {
    static_assert(std::atomic<bool>::is_always_lock_free);
    // Set before the handlers are installed, as onSignal uses the pointer unchecked. The flag must
    // live as long as they do.
    interruptFlag = flag;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace platform
