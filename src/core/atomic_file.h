#pragma once
// Writes a file so that a crash, a full disk or a killed process leaves either
// the old file or the complete new one, never a mix.

#include <string>

#include "core/bytes.h"

// True when `target` now holds exactly `content`. Raises only the
// filesystem_error "create_directories" when the target's folder cannot be
// made; every other failure is false and removes its temporary file.
bool writeAtomicFile(const std::wstring& target, const std::uint8_t* data, std::size_t size);
inline bool writeAtomicFile(const std::wstring& target, const Bytes& content) {
    return writeAtomicFile(target, content.data(), content.size());
}
