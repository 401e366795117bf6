/*
 * Checks the relative paths that name client files and turns them into local paths, server paths
 * and payload file names. Both toLocalPath and toServerPath validate first, which throws on a bad
 * path, then normalize and work component by component. The name from payloadFileName is the
 * server path with its percent escapes undone, so the two always agree on the encoding.
 */
#include "core/virtual_path.h"

#include <algorithm>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace {

bool isReservedDeviceName(std::wstring_view component) {
    // Cut at the first dot because Windows reserves the name with an extension too: "nul.txt"
    // gives NUL. Without a dot the whole component is the stem.
    const std::wstring stem = asciiUpper(component.substr(0, component.find(L'.')));
    if (stem == L"CON" || stem == L"PRN" || stem == L"AUX" || stem == L"NUL") return true;
    return stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0) &&
           stem[3] >= L'1' && stem[3] <= L'9';
}

bool isForbiddenChar(wchar_t c) {
    return static_cast<std::uint32_t>(c) < 32 || c == L'"' || c == L'*' || c == L'<' || c == L'>' || c == L'?' ||
           c == L'|';
}

// Empty parts are kept, so a doubled or trailing backslash shows up as an empty component that
// validateVirtualPath refuses. The parts are views into the argument, which must outlive them.
std::vector<std::wstring_view> splitComponents(std::wstring_view path) {
    std::vector<std::wstring_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = path.find(L'\\', start);
        if (sep == std::wstring_view::npos) {
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, sep - start));
        start = sep + 1;
    }
}

std::wstring withBackslashes(std::wstring text) {
    for (auto& c : text)
        if (c == L'/') c = L'\\';
    return text;
}

}  // namespace

void validateVirtualPath(std::wstring_view path) {
    const std::wstring p = withBackslashes(trimWide(path));
    if (p.empty()) throw LauncherError("empty virtual path");
    // Slashes are already backslashes here, so this also catches "/x" and "//server/x".
    if (p[0] == L'\\') throw LauncherError("absolute/UNC virtual path is forbidden");
    if (p.find(L':') != std::wstring::npos) throw LauncherError("drive/ADS virtual path is forbidden");
    for (const std::wstring_view component : splitComponents(p)) {
        if (component.empty() || component == L"." || component == L"..")
            throw LauncherError("unsafe virtual path component");
        // Windows drops trailing dots and spaces, so "a." and "a" could name the same file.
        if (component.back() == L'.' || component.back() == L' ')
            throw LauncherError("ambiguous Windows path component");
        if (isReservedDeviceName(component)) throw LauncherError("reserved Windows device name in virtual path");
        for (const wchar_t c : component)
            if (isForbiddenChar(c)) throw LauncherError("invalid character in virtual path");
    }
}

// Checks nothing and keeps the case: "..", for one, passes through. Leading backslashes are
// stripped, and a path made only of them becomes empty.
VirtualPath normalizeVirtualPath(std::wstring_view path) {
    std::wstring p = withBackslashes(trimWide(path));
    const std::size_t first = p.find_first_not_of(L'\\');
    p.erase(0, first == std::wstring::npos ? p.size() : first);
    return p;
}

platform::Path toLocalPath(const platform::Path& base, std::wstring_view path) {
    validateVirtualPath(path);
    platform::Path result = base;
    const VirtualPath normal = normalizeVirtualPath(path);
    for (const std::wstring_view component : splitComponents(normal))
        if (!component.empty()) result /= platform::Path(std::wstring(component));
    // Validation let no ".." in, so normalizing cannot make the path climb out of base.
    return result.lexically_normal();
}

std::wstring toServerPath(std::wstring_view path) {
    validateVirtualPath(path);
    std::wstring out;
    bool first = true;
    const VirtualPath normal = normalizeVirtualPath(path);
    for (const std::wstring_view component : splitComponents(normal)) {
        // Lower-cased first, so spellings that differ only in ASCII case share one server path.
        // For "A" the bytes are 61 00, the Base64 is "YQA=" and the escaped result "YQA%3D".
        const std::vector<std::uint8_t> bytes = toUtf16LeBytes(asciiLower(component));
        std::string encoded = platform::base64Encode(bytes.data(), bytes.size());
        // A "/" from Base64 would read as a folder break; "~" is not in its alphabet and needs no
        // escaping.
        std::replace(encoded.begin(), encoded.end(), '/', '~');
        if (!first) out.push_back(L'/');
        first = false;
        out += percentEncoded(encoded);
    }
    return out;
}

std::wstring payloadFileName(std::wstring_view path) {
    const std::wstring encoded = toServerPath(path);
    auto hex = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'A' && c <= L'F') return c - L'A' + 10;
        return -1;
    };
    std::wstring name;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == L'%' && i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 && hex(encoded[i + 2]) >= 0) {
            // "%3D" gives 3 * 16 + 13 = 61, which is "=", so "YQA%3D" becomes "YQA=". The slashes
            // between components stay.
            name.push_back(static_cast<wchar_t>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2])));
            i += 2;
        } else {
            name.push_back(encoded[i]);
        }
    }
    return name;
}

std::wstring fileNameOf(const platform::Path& path) { return platform::widePath(path.filename()); }
