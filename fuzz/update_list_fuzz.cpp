// Lists from the network: parseUpdateList may only raise LauncherError, every
// entry it returns must be a valid path in normal form with an upper-case
// digest, and writing the entries out again must read back the same.
// The first byte picks the input: odd, the body as downloaded (the decoder's
// side); even, the list text compressed here first (the line parser's side).

#include <cstdint>
#include <cstdlib>

#include "core/error.h"
#include "core/text.h"
#include "core/update_list.h"
#include "core/virtual_path.h"
#include "core/zlib.h"

namespace {

bool isUpperHex(const std::wstring& digest) {
    if (digest.size() != 32) return false;
    for (const wchar_t c : digest)
        if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Bytes rest(data + 1, data + size);
    UpdateList list;
    try {
        list = parseUpdateList((data[0] & 1) ? rest : deflateZlib(rest));
    } catch (const LauncherError&) {
        return 0;
    }
    // A mark first, so a path that itself begins with U+FEFF keeps it.
    std::wstring text = L"\uFEFF";
    for (const ListEntry& e : list) {
        try {
            validateVirtualPath(e.path);
        } catch (const LauncherError&) {
            std::abort();
        }
        if (normalizeVirtualPath(e.path) != e.path || e.path.find(L'/') != std::wstring::npos) std::abort();
        if (!isUpperHex(e.md5)) std::abort();
        text += e.path + L"=" + e.md5 + L"\r\n";
    }
    const UpdateList again = parseUpdateList(deflateZlib(toUtf16LeBytes(text)));
    if (again.size() != list.size()) std::abort();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (again[i].path != list[i].path || again[i].md5 != list[i].md5) std::abort();
    return 0;
}
