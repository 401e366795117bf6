#include "core/atomic_file.h"

#include <atomic>
#include <filesystem>
#include <utility>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/process.h"

namespace {

constexpr int kAttempts = 16;
constexpr std::size_t kWritePiece = 16777216;

std::atomic<std::uint64_t> tempCounter{0};

// Drops the half-written temporary file; keeps the failing step's error code
// for the caller's message where it can.
bool abandon(PendingFile& pending) {
    pending.discard();
    return false;
}

}  // namespace

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target(std::move(other.target)),
      tempPath(std::exchange(other.tempPath, {})),
      file(std::move(other.file)),
      size(other.size) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        target = std::move(other.target);
        tempPath = std::exchange(other.tempPath, {});
        file = std::move(other.file);
        size = other.size;
    }
    return *this;
}

void PendingFile::discard() {
    if (tempPath.empty()) return;
    const std::uint32_t code = platform::lastError();
    file.close();
    platform::deleteFile(tempPath);
    tempPath.clear();
    size = 0;
    platform::setLastError(code);
}

bool beginPendingFile(const std::wstring& target, PendingFile& pending) {
    pending.discard();
    const std::filesystem::path folder = platform::fsPath(target).parent_path();
    if (!folder.empty()) platform::createDirectoriesOrThrow(platform::widePath(folder));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::wstring temp = target + L".vornela_tmp_" + std::to_wstring(platform::currentProcessId()) + L"_" +
                            std::to_wstring(platform::monotonicMs()) + L"_" + std::to_wstring(tempCounter.fetch_add(1));
        platform::File file = platform::openFile(
            temp, {platform::FileAccess::Write, platform::kShareNone, platform::FileCreate::CreateNew,
                   platform::kHintTemporary | platform::kHintSequential});
        if (!file.isOpen()) {
            const std::uint32_t code = platform::lastError();
            if (code == platform::kErrorFileExists || code == platform::kErrorAlreadyExists) continue;
            return false;
        }
        pending.target = target;
        pending.tempPath = std::move(temp);
        pending.file = std::move(file);
        pending.size = 0;
        return true;
    }
    return false;
}

bool appendPendingFile(PendingFile& pending, const std::uint8_t* data, std::size_t size) {
    if (!pending.isOpen()) return false;
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = size - done < kWritePiece ? size - done : kWritePiece;
        if (!platform::writeAll(pending.file, data + done, piece)) return abandon(pending);
        done += piece;
        pending.size += piece;
    }
    return true;
}

bool commitPendingFile(PendingFile& pending) {
    if (!pending.isOpen()) return false;
    if (!platform::flushFile(pending.file)) return abandon(pending);
    pending.file.close();
    if (!platform::moveReplace(pending.tempPath, pending.target)) return abandon(pending);
    pending.tempPath.clear();
    pending.size = 0;
    return true;
}

bool writeAtomicFile(const std::wstring& target, const std::uint8_t* data, std::size_t size) {
    PendingFile pending;
    if (!beginPendingFile(target, pending)) return false;
    if (!appendPendingFile(pending, data, size)) return false;
    return commitPendingFile(pending);
}
