// Linked into a copy of vornela-launcher for the kill tests. With
// VORNELA_KILL_AT=N in its environment the process ends itself the way a
// kill from outside ends it (SIGKILL on POSIX, TerminateProcess on Windows):
// no destructor, no flush, no cleanup runs. It dies just before its N-th
// file operation that may change something (any but reads and size
// queries), counted from the creation of the first archive journal, which
// comes right before the first write into an archive, or with
// VORNELA_KILL_FROM=loose from the creation of the first temporary file of a
// loose file, which comes with the first bytes of its download. It says so on
// stderr first, so that the test tells a kill from a finished run.
//
// With VORNELA_STOP_AT=N instead (POSIX only), the same operation is where
// the process interrupts itself as Ctrl-C would (SIGINT, whose handler sets
// the stop flag before raise returns), says "stopped at point N" and goes
// on, so that a test sees what a stop at exactly that moment ends in.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "pck/pck_journal.h"
#include "platform/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void dieAtOnce() {
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), 137);
#else
    ::kill(::getpid(), SIGKILL);
#endif
    for (;;) {
    }
}

void interruptSelf() {
#ifdef _WIN32
    // A console event reaches every process of the console, the test's too.
    std::fprintf(stderr, "VORNELA_STOP_AT is for POSIX builds\n");
    std::abort();
#else
    ::raise(SIGINT);
#endif
}

bool endsWithJournalSuffix(const std::wstring& path) {
    const std::wstring suffix = kPckJournalSuffix;
    return path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[maybe_unused]] const bool installed = [] {
    const char* killAt = std::getenv("VORNELA_KILL_AT");
    const char* stopAt = std::getenv("VORNELA_STOP_AT");
    const char* at = killAt != nullptr ? killAt : stopAt;
    if (at == nullptr) return false;
    const bool stop = killAt == nullptr;
    const long target = std::strtol(at, nullptr, 10);
    const char* from = std::getenv("VORNELA_KILL_FROM");
    const bool loose = from != nullptr && std::string(from) == "loose";
    // Downloads run on several threads: one count for all of them.
    platform::setFileFaultHook([target, loose, stop, counted = 0L, lock = std::make_shared<std::mutex>()](
                                   platform::FileOp op, const std::wstring& path) mutable {
        const std::lock_guard<std::mutex> hold(*lock);
        const bool first = loose ? path.find(L".vornela_tmp_") != std::wstring::npos : endsWithJournalSuffix(path);
        if (counted == 0 && !(op == platform::FileOp::Open && first)) return 0u;
        if (op == platform::FileOp::Read || op == platform::FileOp::Size || op == platform::FileOp::Status) return 0u;
        if (++counted == target && stop) {
            interruptSelf();
            std::fprintf(stderr, "stopped at point %ld\n", target);
            std::fflush(stderr);
            return 0u;
        }
        if (counted == target) {
            std::fprintf(stderr, "killed at point %ld\n", target);
            std::fflush(stderr);
            dieAtOnce();
        }
        return 0u;
    });
    return true;
}();

}  // namespace
