#pragma once
// MD5 in the one text form that lists, logs and comparisons use.

#include <functional>
#include <string>

#include "core/bytes.h"
#include "platform/crypto.h"
#include "platform/path.h"

using Md5Digest = std::wstring;  // 32 upper-case hex digits

namespace LegacyFormat {

Md5Digest md5Hex(const std::uint8_t* data, std::size_t size);
inline Md5Digest md5Hex(const Bytes& data) { return md5Hex(data.data(), data.size()); }

// Reads in 512 KiB blocks. Raises "file open failed" when it cannot open the
// file, and "operation cancelled" when `stopped` (asked before each block)
// says so.
Md5Digest md5HexFile(const platform::Path& path, const std::function<bool()>& stopped = {});

// The same digest of bytes that arrive in pieces.
struct Md5Stream {
    void update(const std::uint8_t* data, std::size_t size);
    // Once only.
    Md5Digest finish();

    platform::Md5Context ctx;
};

}  // namespace LegacyFormat

// Digests compare without regard to letter case.
bool sameMd5(std::wstring_view a, std::wstring_view b);
