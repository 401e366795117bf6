// Linked into a copy of vornela-launcher for the kill tests. With
// VORNELA_KILL_AT=N in its environment the process ends itself the way a
// kill from outside ends it (SIGKILL on POSIX, TerminateProcess on Windows):
// no destructor, no flush, no cleanup runs. It dies just before its N-th
// file operation that may change something (any but reads and size
// queries), counted from the creation of the first archive journal, which
// comes right before the first write into an archive. It says so on stderr
// first, so that the test tells a kill from a finished run.

#include <cstdio>
#include <cstdlib>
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

bool endsWithJournalSuffix(const std::wstring& path) {
    const std::wstring suffix = kPckJournalSuffix;
    return path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[maybe_unused]] const bool installed = [] {
    const char* at = std::getenv("VORNELA_KILL_AT");
    if (at == nullptr) return false;
    const long target = std::strtol(at, nullptr, 10);
    platform::setFileFaultHook([target, counted = 0L](platform::FileOp op, const std::wstring& path) mutable {
        if (counted == 0 && !(op == platform::FileOp::Open && endsWithJournalSuffix(path))) return 0u;
        if (op == platform::FileOp::Read || op == platform::FileOp::Size) return 0u;
        if (++counted == target) {
            std::fprintf(stderr, "killed at point %ld\n", target);
            std::fflush(stderr);
            dieAtOnce();
        }
        return 0u;
    });
    return true;
}();

}  // namespace
