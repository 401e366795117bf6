#include "core/update_list.h"

#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/text.h"
#include "core/url.h"
#include "core/virtual_path.h"
#include "core/zlib.h"

namespace {

// md5files.list of a full client is a few MiB; this leaves ample room and
// still bounds what a hostile stream can make us allocate.
constexpr std::uint64_t kMaxListBytes = 67108864;

bool isUpperHexDigest(std::wstring_view digest) {
    if (digest.size() != 32) return false;
    for (const wchar_t c : digest)
        if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return false;
    return true;
}

}  // namespace

UpdateList parseUpdateList(const Bytes& bytes) {
    std::wstring text;
    {  // the decoded bytes (up to 64 MiB) are freed before the lines are read
        const Bytes raw = inflateZlib(bytes, kMaxListBytes);
        if (raw.size() % 2 != 0) throw LauncherError("UTF-16 list has odd byte count");
        text = fromUtf16LeBytes(raw.data(), raw.size());
    }
    std::wstring_view body = text;
    if (!body.empty() && body.front() == 0xFEFF) body.remove_prefix(1);

    UpdateList list;
    forEachLine(body, [&list](std::wstring_view raw) {
        const std::wstring line = trimWide(raw);
        const std::size_t eq = line.find(L'=');
        if (eq == std::wstring::npos || eq == 0) return;
        const std::wstring_view pathText = std::wstring_view(line).substr(0, eq);
        validateVirtualPath(pathText);
        std::wstring digest = asciiUpper(trimWide(std::wstring_view(line).substr(eq + 1)));
        if (!isUpperHexDigest(digest)) return;
        list.push_back({normalizeVirtualPath(pathText), std::move(digest)});
    });
    return list;
}

UpdateList fetchUpdateList(platform::HttpSession& session, const UpdateServer& server, std::int32_t version,
                           const CancelFlag* cancel, const SignedRelease* release) {
    return parseUpdateList(
        getMirrorFile(session, server.baseUrl, L"update" + decimal(version) + L".list", cancel, release, false));
}
