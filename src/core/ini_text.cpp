/*
 * Turns INI text into a map one line at a time and reads whole numbers back out of it; comment
 * lines, section headings and lines without a key or an equals sign leave no trace.
 */
#include "core/ini_text.h"

#include "core/text.h"

IniMap parseIniText(std::wstring_view text) {
    IniMap map;
    bool first = true;
    forEachLine(text, [&](std::wstring_view raw) {
        std::wstring line = trimWide(raw);
        if (first && !line.empty() && line.front() == 0xFEFF) line = trimWide(std::wstring_view(line).substr(1));
        first = false;
        if (line.empty() || line.front() == L';' || line.front() == L'#' || line.front() == L'[') return;
        // Split at the first "=", so "a=b=c" gives key "a" and value "b=c".
        const std::size_t eq = line.find(L'=');
        if (eq == std::wstring::npos) return;
        std::wstring key = trimWide(std::wstring_view(line).substr(0, eq));
        if (key.empty()) return;
        map.insert_or_assign(std::move(key), trimWide(std::wstring_view(line).substr(eq + 1)));
    });
    return map;
}

std::int32_t iniInt(const IniMap& map, const std::wstring& key) {
    const auto it = map.find(key);
    std::int32_t value = 0;
    if (it == map.end() || !parseLeadingInt32(it->second, value)) return 0;
    return value;
}
