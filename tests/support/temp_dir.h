#pragma once
// A fresh folder per test, removed afterwards.

#include <filesystem>
#include <string>

#include "core/bytes.h"

struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Wide path of `name` inside the folder.
    std::wstring file(const std::wstring& name) const;

    std::filesystem::path path;
};

Bytes readAllBytes(const std::filesystem::path& path);
void writeAllBytes(const std::filesystem::path& path, const Bytes& bytes);
inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
