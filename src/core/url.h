#pragma once
// Every server URL is built with the same rule.

#include <string>
#include <string_view>

// base + "/" when a non-empty base lacks one + path, unchanged otherwise.
std::wstring joinUrl(const std::wstring& base, const std::wstring& path);

// RFC 3986's unreserved characters (letters, digits, "-", ".", "_", "~") as
// they are, every other byte escaped as "%" and two upper-case hex digits.
std::wstring percentEncoded(std::string_view bytes);
