#pragma once
// The INI reader for text that comes from a server (version.ini, guild icon
// versions): lenient, never failing, keys case-sensitive.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// Keys compare exactly (case-sensitive); sections are ignored, so all keys
// share one namespace; a later duplicate replaces the earlier value.
using IniMap = std::map<std::wstring, std::wstring>;

// Never fails: unreadable lines are skipped.
IniMap parseIniText(std::wstring_view text);

// Leading digits as the C library reads them ("15 comment" is 15); 0 when the
// key is missing, has no digits or leaves the signed 32-bit range.
std::int32_t iniInt(const IniMap& map, const std::wstring& key);
