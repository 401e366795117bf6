#pragma once
// Makes chosen file operations fail for the lifetime of the guard.

#include <utility>

#include "platform/files.h"

struct FaultGuard {
    explicit FaultGuard(platform::FileFaultHook hook) { platform::setFileFaultHook(std::move(hook)); }
    ~FaultGuard() { platform::setFileFaultHook(nullptr); }
    FaultGuard(const FaultGuard&) = delete;
    FaultGuard& operator=(const FaultGuard&) = delete;
};

// Fails every operation `op` with `code`.
inline platform::FileFaultHook failEvery(platform::FileOp op, std::uint32_t code) {
    return [op, code](platform::FileOp seen, const std::wstring&) { return seen == op ? code : 0u; };
}
