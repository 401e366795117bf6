#include "core/atomic_file.h"

#include <atomic>
#include <filesystem>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

constexpr int kAttempts = 16;
constexpr std::size_t kWritePiece = 16777216;

std::atomic<std::uint64_t> tempCounter{0};

// Closes and deletes the half-written temporary file; keeps the failing
// step's error code for the caller's message where it can.
bool abandon(platform::File& file, const std::wstring& temp) {
    const std::uint32_t code = platform::lastError();
    file.close();
    platform::deleteFile(temp);
    platform::setLastError(code);
    return false;
}

}  // namespace

bool writeAtomicFile(const std::wstring& target, const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path folder = platform::fsPath(target).parent_path();
    if (!folder.empty()) platform::createDirectoriesOrThrow(platform::widePath(folder));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::wstring temp = target + L".vornela_tmp_" + std::to_wstring(platform::currentProcessId()) + L"_" +
                                  std::to_wstring(platform::monotonicMs()) + L"_" +
                                  std::to_wstring(tempCounter.fetch_add(1));
        platform::File file = platform::openFile(
            temp, {platform::FileAccess::Write, platform::kShareNone, platform::FileCreate::CreateNew,
                   platform::kHintTemporary | platform::kHintSequential});
        if (!file.isOpen()) {
            const std::uint32_t code = platform::lastError();
            if (code == platform::kErrorFileExists || code == platform::kErrorAlreadyExists) continue;
            return false;
        }
        for (std::size_t done = 0; done < size;) {
            const std::size_t piece = size - done < kWritePiece ? size - done : kWritePiece;
            if (!platform::writeAll(file, data + done, piece)) return abandon(file, temp);
            done += piece;
        }
        if (!platform::flushFile(file)) return abandon(file, temp);
        file.close();
        if (!platform::moveReplace(temp, target)) {
            const std::uint32_t code = platform::lastError();
            platform::deleteFile(temp);
            platform::setLastError(code);
            return false;
        }
        return true;
    }
    return false;
}
