#include "core/md5.h"

#include <memory>

#include "core/cancel.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kHashPiece = 16777216;  // fits the provider's 32-bit length
constexpr std::size_t kFileBlock = 524288;

Md5Digest render(const std::array<std::uint8_t, 16>& digest) {
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    Md5Digest out;
    out.reserve(32);
    for (const std::uint8_t b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

}  // namespace

namespace LegacyFormat {

void Md5Stream::update(const std::uint8_t* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = size - done < kHashPiece ? size - done : kHashPiece;
        platform::md5Update(ctx, data + done, piece);
        done += piece;
    }
}

Md5Digest Md5Stream::finish() { return render(platform::md5Finish(ctx)); }

Md5Digest md5Hex(const std::uint8_t* data, std::size_t size) {
    Md5Stream md5;
    md5.update(data, size);
    return md5.finish();
}

Md5Digest md5HexFile(const platform::Path& path, const std::function<bool()>& stopped) {
    // The platform file rather than a file stream: streams bring the whole
    // locale machinery into the executable, and the sharing is the same.
    platform::File file = platform::openFile(
        platform::widePath(path),
        {platform::FileAccess::Read, platform::kShareRead | platform::kShareWrite, platform::FileCreate::OpenExisting,
         platform::kHintSequential});
    if (!file.isOpen()) throw LauncherError("file open failed");
    platform::Md5Context ctx;
    const auto block = std::make_unique<std::uint8_t[]>(kFileBlock);
    for (;;) {
        if (stopped && stopped()) throwCancelled();
        std::size_t got = 0;
        // A read error ends the digest where it stopped, as the end of the file does.
        if (!platform::readNext(file, block.get(), kFileBlock, &got) || got == 0) break;
        platform::md5Update(ctx, block.get(), got);
    }
    return render(platform::md5Finish(ctx));
}

}  // namespace LegacyFormat

bool sameMd5(std::wstring_view a, std::wstring_view b) { return asciiUpper(a) == asciiUpper(b); }
