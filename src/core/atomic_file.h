#pragma once
// Writes a file so that a crash, a full disk or a killed process leaves either
// the old file or the complete new one, never a mix.

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "platform/files.h"

// An antivirus scanner opens a file it has just seen written, without delete
// sharing, and a rename over it or of it then fails with
// kErrorSharingViolation or kErrorAccessDenied until the scanner lets go,
// usually well within a second. Such a replace is tried again after pauses
// that double from firstPauseMs up to longestPauseMs (10, 20, 40, 80, 160,
// then 250 ms), until giveUpAfterMs have passed since the first attempt; then
// it fails as the last attempt did. No other code is tried again.
struct HeldFileRetry {
    std::uint32_t firstPauseMs;
    std::uint32_t longestPauseMs;
    std::uint64_t giveUpAfterMs;
};
inline constexpr HeldFileRetry kHeldFileRetry{10, 250, 2000};

// A platform call that replaces `to` with `from`: renameReplace or moveReplace.
using ReplaceCall = bool (*)(const std::wstring& from, const std::wstring& to);
struct Replacement {
    const std::wstring* from;
    const std::wstring* to;
};

// Each replacement made with `replace`, retried as kHeldFileRetry says. The
// held ones wait together, so a batch waits giveUpAfterMs at most however
// many of its files are held. Element i is 0 when replacements[i] was made,
// else its last attempt's Win32 code. lastError() is left as it was.
std::vector<std::uint32_t> replaceRetryingHeld(ReplaceCall replace, const std::vector<Replacement>& replacements);
// One replacement as above; on failure lastError() is its last attempt's code.
bool replaceRetryingHeld(ReplaceCall replace, const std::wstring& from, const std::wstring& to);

// True when `target` now holds exactly `content`. Raises only the
// FileSystemError "create_directories" when the target's folder cannot be
// made; every other failure is false and removes its temporary file.
bool writeAtomicFile(const std::wstring& target, const std::uint8_t* data, std::size_t size);
inline bool writeAtomicFile(const std::wstring& target, const Bytes& content) {
    return writeAtomicFile(target, content.data(), content.size());
}

// A new content for `target` being written under a unique temporary name in
// the target's folder (target + ".vornela_tmp_" + pid + "_" + ms + "_" +
// counter). The temporary file is deleted when the PendingFile is dropped
// without a successful commitPendingFile. Move-only; one thread at a time.
struct PendingFile {
    PendingFile() = default;
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() { discard(); }

    bool isOpen() const { return !tempPath.empty(); }
    // Closes and deletes the temporary file; lastError() is preserved.
    void discard();

    std::wstring target;
    std::wstring tempPath;  // empty when none is held
    platform::File file;
    std::uint64_t size = 0;  // bytes appended so far
};

// Creates the target's folder (raising the FileSystemError
// "create_directories" when it cannot), then a fresh temporary file. False
// when no temporary file can be created.
bool beginPendingFile(const std::wstring& target, PendingFile& pending);
// Appends at the end; a failure deletes the temporary file and is false.
bool appendPendingFile(PendingFile& pending, const std::uint8_t* data, std::size_t size);
// Flushes the content to the disk, closes it and renames it over the target
// in one step (replaceRetryingHeld). False (the temporary file deleted, the
// target as it was) when any of it fails.
bool commitPendingFile(PendingFile& pending);
// Commits several pending files as commitPendingFile does each, with their
// flushes overlapping (platform::flushFiles), then the renames, then one
// flush of each folder they went into. Element i is files[i]'s result; a
// failed one is as a failed commitPendingFile leaves it.
std::vector<bool> commitPendingFiles(const std::vector<PendingFile*>& files);
