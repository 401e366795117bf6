#pragma once
// The payload decision made on the whole body at once, the plain way: the
// reference that the streamed validation of a download must agree with.

#include <string>

#include "core/bytes.h"
#include "core/error.h"
#include "core/md5.h"
#include "core/sinks.h"
#include "core/update_list.h"
#include "core/zlib.h"
#include "update/launcher_service.h"

struct ValidatedPayload {
    Bytes bytes;
    std::wstring compression;  // "zlib" or "raw"
    Md5Digest actualMd5;
};

// Raises "patch payload is neither valid zlib nor matching raw data" (after a
// status line that names both reasons) when neither form matches.
inline ValidatedPayload validatePayload(Bytes body, const ListEntry& entry, const StatusSink& status) {
    constexpr std::uint64_t kPayloadLimit = 0x80000000ull;
    std::wstring zlibReason;
    try {
        Bytes decoded = inflateZlib(body, kPayloadLimit);
        Md5Digest md5 = LegacyFormat::md5Hex(decoded);
        if (sameMd5(md5, entry.md5)) return {std::move(decoded), L"zlib", std::move(md5)};
        zlibReason = L"после распаковки MD5 не совпал (" + md5 + L")";
    } catch (const std::exception& e) {
        zlibReason = errorTextToWide(e.what());
    }
    Md5Digest raw = LegacyFormat::md5Hex(body);
    if (sameMd5(raw, entry.md5)) {
        status(L"Сервер отдал файл без zlib, MD5 совпал — применяю как raw: " + entry.path);
        return {std::move(body), L"raw", std::move(raw)};
    }
    status(L"Payload поврежден или не соответствует update-листу: " + entry.path + L"; zlib: " + zlibReason +
           L"; raw MD5: " + raw + L"; ожидалось: " + entry.md5);
    throw LauncherError("patch payload is neither valid zlib nor matching raw data");
}
