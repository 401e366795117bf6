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

bool endsWithJournalSuffix(const std::wstring& path) {
    const std::wstring suffix = kPckJournalSuffix;
    return path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[maybe_unused]] const bool installed = [] {
    const char* at = std::getenv("VORNELA_KILL_AT");
    if (at == nullptr) return false;
    const long target = std::strtol(at, nullptr, 10);
    const char* from = std::getenv("VORNELA_KILL_FROM");
    const bool loose = from != nullptr && std::string(from) == "loose";
    // Downloads run on several threads: one count for all of them.
    platform::setFileFaultHook([target, loose, counted = 0L, lock = std::make_shared<std::mutex>()](
                                   platform::FileOp op, const std::wstring& path) mutable {
        const std::lock_guard<std::mutex> hold(*lock);
        const bool first = loose ? path.find(L".vornela_tmp_") != std::wstring::npos : endsWithJournalSuffix(path);
        if (counted == 0 && !(op == platform::FileOp::Open && first)) return 0u;
        if (op == platform::FileOp::Read || op == platform::FileOp::Size || op == platform::FileOp::Status) return 0u;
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
