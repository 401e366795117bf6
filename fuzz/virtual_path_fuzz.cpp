// Paths from the network: validation must never crash, and whatever it
// accepts must stay below the base folder and encode to URL-safe text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "core/text.h"
#include "core/virtual_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string units;
    // Two bytes make one unit, low byte first, so 41 00 becomes U+0041. The test on i + 1 drops an
    // odd last byte and keeps an input of no or one byte from reading past its end.
    for (std::size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    const std::wstring path = fromUtf16(units);
    try {
        validateVirtualPath(path);
    } catch (const LauncherError&) {
        return 0;
    }
    const VirtualPath normal = normalizeVirtualPath(path);
    if (normal.empty() || normal.find(L"..\\") == 0 || normal.find(L":") != std::wstring::npos) std::abort();
    const std::filesystem::path base = std::filesystem::path("base") / "element";
    // The raw path goes in, not normal, so toLocalPath is tested on exactly what validation let
    // through. The slash that ends the compared prefix matters: without it a sibling such as
    // base/element2 would pass.
    const std::string local = toLocalPath(base, path).generic_string();
    if (local.rfind("base/element/", 0) != 0) std::abort();
    for (const wchar_t c : toServerPath(path)) {
        const bool safe = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
                          c == L'-' || c == L'.' || c == L'_' || c == L'~' || c == L'%' || c == L'/';
        if (!safe) std::abort();
    }
    // Letter case must not change the request, so both spellings of one path have to give the same
    // server path.
    if (toServerPath(asciiUpper(path)) != toServerPath(asciiLower(path))) std::abort();
    return 0;
}
