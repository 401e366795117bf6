#pragma once
// Makes chosen file operations fail for the lifetime of the guard.

#include <memory>
#include <mutex>
#include <utility>

#include "platform/files.h"

// The hook is called under a lock: the runs download on several threads, and
// a hook that records or counts operations need not be thread-safe itself.
struct FaultGuard {
    explicit FaultGuard(platform::FileFaultHook hook) {
        platform::setFileFaultHook(
            [inner = std::move(hook), lock = std::make_shared<std::mutex>()](platform::FileOp op, const std::wstring& path) {
                const std::lock_guard<std::mutex> hold(*lock);
                return inner(op, path);
            });
    }
    ~FaultGuard() { platform::setFileFaultHook(nullptr); }
    FaultGuard(const FaultGuard&) = delete;
    FaultGuard& operator=(const FaultGuard&) = delete;
};

// Fails every operation `op` with `code`.
inline platform::FileFaultHook failEvery(platform::FileOp op, std::uint32_t code) {
    return [op, code](platform::FileOp seen, const std::wstring&) { return seen == op ? code : 0u; };
}
