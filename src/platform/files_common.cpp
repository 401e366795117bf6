// What both file backends share: moving a handle and the test seam.

#include "platform/fault_hook.h"

#include <utility>

#include "platform/error.h"

namespace platform {
namespace {
FileFaultHook& hook() {
    static FileFaultHook instance;
    return instance;
}
}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle = other.handle;
        other.handle = kInvalid;
    }
    return *this;
}

void setFileFaultHook(FileFaultHook h) { hook() = std::move(h); }

std::uint32_t detail::injectedFault(FileOp op, const std::wstring& path) {
    const auto& h = hook();
    if (!h) return 0;
    const std::uint32_t code = h(op, path);
    if (code != 0) setLastError(code);
    return code;
}

PathKind pathKindOrThrow(const std::wstring& path, const char* operation) {
    std::error_code ec;
    const PathKind kind = pathKind(path, ec);
    if (ec) throw std::filesystem::filesystem_error(operation, fsPath(path), ec);
    return kind;
}

}  // namespace platform
