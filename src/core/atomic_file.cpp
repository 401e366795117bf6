/*
 * Replaces files by writing the new content beside the target under a temporary name, then
 * flushing it and renaming it over the target. A PendingFile carries one such write from
 * beginPendingFile through appendPendingFile to a commit, and its non-empty tempPath is what marks
 * a temporary file as owned. Failure paths go through discard, which deletes that file and keeps
 * the error code for the caller. Renames go through replaceRetryingHeld, which waits out other
 * programs briefly holding a file.
 */
#include "core/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/process.h"

namespace {

constexpr int kAttempts = 16;
// Bytes handed to one writeAll call; PendingFile::size advances after each such piece.
constexpr std::size_t kWritePiece = 16777216;

// Keeps names distinct when two temporary files for one target are begun in the same millisecond,
// on any threads of the process.
std::atomic<std::uint64_t> tempCounter{0};

// Drops the half-written temporary file; keeps the failing step's error code
// for the caller's message where it can.
bool abandon(PendingFile& pending) {
    pending.discard();
    return false;
}

}  // namespace

// Emptying the source's tempPath hands over ownership: its destructor then finds nothing to
// delete.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : target(std::move(other.target)),
      tempPath(std::exchange(other.tempPath, {})),
      file(std::move(other.file)),
      size(other.size) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        // A temporary file already held here is deleted first; overwriting tempPath would leave it
        // on disk.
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
    // Read before the close and the deletion, since either may overwrite it.
    const std::uint32_t code = platform::lastError();
    // The file was opened with kShareNone, so the handle has to go before the deletion.
    file.close();
    platform::deleteFile(tempPath);
    tempPath.clear();
    size = 0;
    platform::setLastError(code);
}

std::vector<std::uint32_t> replaceRetryingHeld(ReplaceCall replace, const std::vector<Replacement>& replacements) {
    const std::uint32_t saved = platform::lastError();
    const auto held = [](std::uint32_t code) {
        return code == platform::kErrorSharingViolation || code == platform::kErrorAccessDenied;
    };
    std::vector<std::uint32_t> codes(replacements.size(), 0);
    const auto attempt = [&](std::size_t i) {
        codes[i] = replace(*replacements[i].from, *replacements[i].to) ? 0 : platform::lastError();
    };
    const std::uint64_t start = platform::monotonicMs();
    // Every replacement gets its first try before any pause, so one held file does not delay the
    // others.
    for (std::size_t i = 0; i < replacements.size(); ++i) attempt(i);
    std::uint32_t pause = kHeldFileRetry.firstPauseMs;
    for (;;) {
        if (std::none_of(codes.begin(), codes.end(), held)) break;
        const std::uint64_t elapsed = platform::monotonicMs() - start;
        if (elapsed >= kHeldFileRetry.giveUpAfterMs) break;
        // The last pause is cut short, so that an attempt falls at the limit.
        const std::uint64_t left = kHeldFileRetry.giveUpAfterMs - elapsed;
        // If attempts take no time, the pauses 10 to 160 ms end at 310 ms and six of 250 ms at
        // 1810 ms; the next is cut to 190 ms, putting the last attempt at 2000 ms.
        platform::sleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(pause, left)));
        pause = std::min(pause * 2, kHeldFileRetry.longestPauseMs);
        // Entries already made or failed with another code keep their result; repeating a finished
        // rename would fail, its source being gone.
        for (std::size_t i = 0; i < replacements.size(); ++i)
            if (held(codes[i])) attempt(i);
    }
    platform::setLastError(saved);
    return codes;
}

bool replaceRetryingHeld(ReplaceCall replace, const std::wstring& from, const std::wstring& to) {
    const std::uint32_t code = replaceRetryingHeld(replace, {Replacement{&from, &to}})[0];
    if (code != 0) platform::setLastError(code);
    return code == 0;
}

bool beginPendingFile(const std::wstring& target, PendingFile& pending) {
    pending.discard();
    const platform::Path folder = platform::Path(target).parent_path();
    // A bare file name has no parent folder, so there is nothing to create.
    if (!folder.empty()) platform::createDirectoriesOrThrow(platform::widePath(folder));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::wstring temp = target + L".vornela_tmp_" + std::to_wstring(platform::currentProcessId()) + L"_" +
                            std::to_wstring(platform::monotonicMs()) + L"_" + std::to_wstring(tempCounter.fetch_add(1));
        // CreateNew refuses an existing name, so another writer's file is never truncated.
        platform::File file = platform::openFile(
            temp, {platform::FileAccess::Write, platform::kShareNone, platform::FileCreate::CreateNew,
                   platform::kHintTemporary | platform::kHintSequential});
        if (!file.isOpen()) {
            const std::uint32_t code = platform::lastError();
            // Only a taken name is worth another attempt, as the counter changes the next one;
            // other errors end the call with their code.
            if (code == platform::kErrorFileExists || code == platform::kErrorAlreadyExists) continue;
            return false;
        }
        // Filled in only once the file is open, so a failed begin leaves `pending` holding
        // nothing.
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
    // 40,000,000 bytes go out as 16,777,216 twice and then 6,445,568; a size of zero writes
    // nothing and succeeds.
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = size - done < kWritePiece ? size - done : kWritePiece;
        if (!platform::writeAll(pending.file, data + done, piece)) return abandon(pending);
        done += piece;
        pending.size += piece;
    }
    return true;
}

bool commitPendingFile(PendingFile& pending) { return commitPendingFiles({&pending})[0]; }

std::vector<bool> commitPendingFiles(const std::vector<PendingFile*>& files) {
    std::vector<bool> ok(files.size(), false);
    std::vector<platform::File*> open;
    // Maps positions in `open` back to `files`: with files 0 and 2 open and 1 not, it is {0, 2},
    // so flushed[1] belongs to files[2].
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i]->isOpen()) continue;
        open.push_back(&files[i]->file);
        which.push_back(i);
    }
    const std::vector<bool> flushed = platform::flushFiles(open);
    std::uint32_t failure = platform::lastError();
    std::vector<std::size_t> renaming;
    std::vector<Replacement> replacements;
    for (std::size_t k = 0; k < which.size(); ++k) {
        PendingFile& pending = *files[which[k]];
        // Content that did not reach the disk is never renamed, so the target keeps its old
        // content.
        if (!flushed[k]) {
            pending.discard();
            continue;
        }
        pending.file.close();
        renaming.push_back(which[k]);
        // These point into the PendingFile itself, so its paths must stay untouched until the
        // renames return.
        replacements.push_back({&pending.tempPath, &pending.target});
    }
    const std::vector<std::uint32_t> renamed = replaceRetryingHeld(&platform::renameReplace, replacements);
    std::vector<std::wstring> folders, flushVia;  // each folder once, with a file in it
    for (std::size_t r = 0; r < renaming.size(); ++r) {
        PendingFile& pending = *files[renaming[r]];
        if (renamed[r] != 0) {
            // With several failed renames the last in order sets the code the caller sees.
            failure = renamed[r];
            pending.discard();
            continue;
        }
        // The temporary name no longer exists; clearing it makes isOpen false and a later discard
        // do nothing.
        pending.tempPath.clear();
        pending.size = 0;
        ok[renaming[r]] = true;
        const std::wstring folder = platform::widePath(platform::Path(pending.target).parent_path());
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
            flushVia.push_back(pending.target);
        }
    }
    // Best effort, as after moveReplace: the files are in place whatever the
    // flush says.
    for (const std::wstring& file : flushVia) platform::flushFolderOf(file);
    platform::setLastError(failure);
    return ok;
}

bool writeAtomicFile(const std::wstring& target, const std::uint8_t* data, std::size_t size) {
    // Leaving early, by return or exception, lets the destructor delete a temporary file still
    // held.
    PendingFile pending;
    if (!beginPendingFile(target, pending)) return false;
    if (!appendPendingFile(pending, data, size)) return false;
    return commitPendingFile(pending);
}
