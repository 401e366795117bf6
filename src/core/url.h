#pragma once
// Every server URL is built with the same rule.

#include <string>

// base + "/" when a non-empty base lacks one + path, unchanged otherwise.
std::wstring joinUrl(const std::wstring& base, const std::wstring& path);
