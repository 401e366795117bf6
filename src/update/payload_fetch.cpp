#include "update/payload_fetch.h"

#include <algorithm>

#include "core/http.h"
#include "core/text.h"
#include "core/url.h"
#include "core/virtual_path.h"
#include "core/zlib.h"

namespace {

constexpr std::uint64_t kPayloadLimit = 0x80000000ull;

}  // namespace

std::wstring serverLabel(const UpdateServer& server) { return server.name.empty() ? server.baseUrl : server.name; }

std::wstring normalizedServerUrl(const UpdateServer& server) {
    std::wstring url = server.baseUrl;
    while (!url.empty() && url.back() == L'/') url.pop_back();
    return asciiLower(url);
}

std::vector<UpdateServer> serverCandidates(const LauncherSettings& settings, const UpdateServer& selected) {
    std::vector<UpdateServer> candidates{selected};
    std::vector<std::wstring> seen{normalizedServerUrl(selected)};
    bool configured = false;
    for (const auto& server : settings.updateServers) configured = configured || normalizedServerUrl(server) == seen[0];
    if (!configured) return candidates;
    for (const auto& server : settings.updateServers) {
        std::wstring key = normalizedServerUrl(server);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        candidates.push_back(server);
    }
    return candidates;
}

ValidatedPayload validatePayload(Bytes body, const ListEntry& entry, const StatusSink& status) {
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

Bytes fetchPayload(LauncherService& service, const UpdateServer& selected, const ListEntry& entry,
                   const std::wstring& tag, std::int32_t version, const CancelFlag* cancel,
                   std::optional<std::uint64_t> memberLimit) {
    const std::wstring relative = L"element/" + toServerPath(entry.path);
    service.logLine(L"[" + tag + L"]");
    service.logLine(L"version=" + decimal(version));
    service.logLine(L"virtual=" + entry.path);
    service.logLine(L"relative_url=" + relative);
    service.logLine(L"expected_md5=" + entry.md5);

    const std::vector<UpdateServer> candidates = serverCandidates(service.settings, selected);
    std::string failure = "all patch servers failed";
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        throwIfCancelled(cancel);
        const UpdateServer& server = candidates[k];
        const std::wstring label = serverLabel(server);
        const bool more = k + 1 < candidates.size();
        const std::wstring url = joinUrl(server.baseUrl, relative);
        service.status(L"Скачивается: " + entry.path + L"  [" + label + L"]");
        service.logLine(L"attempt=" + decimal(static_cast<std::uint64_t>(k + 1)));
        service.logLine(L"server=" + label);
        service.logLine(L"payload_url=" + url);

        Bytes body;
        try {
            std::uint32_t httpStatus = 0;
            body = getUrl(service.session, url, cancel, &httpStatus, kNoBodyCap);
            service.logLine(L"http_status=" + decimal(httpStatus));
            service.logLine(L"payload_size=" + decimal(static_cast<std::uint64_t>(body.size())));
        } catch (const std::exception& e) {
            failure = e.what();
            service.logLine(L"ERROR stage=download virtual=" + entry.path + L" server=" + label +
                            L" reason=" + errorTextToWide(e.what()));
            if (more) {
                service.status(L"Сервер " + label + L" не отдал " + entry.path + L" — переключаюсь на " +
                               serverLabel(candidates[k + 1]));
            }
            continue;
        }
        try {
            ValidatedPayload payload = validatePayload(std::move(body), entry, service.statusSink);
            if (memberLimit && payload.bytes.size() > *memberLimit) throw LauncherError("PCK entry too large");
            service.logLine(L"compression=" + payload.compression);
            service.logLine(L"decoded_size=" + decimal(static_cast<std::uint64_t>(payload.bytes.size())));
            service.logLine(L"actual_md5=" + payload.actualMd5);
            service.logLine(L"md5=OK");
            return std::move(payload.bytes);
        } catch (const std::exception& e) {
            failure = e.what();
            service.logLine(L"ERROR stage=payload-validation virtual=" + entry.path + L" server=" + label +
                            L" reason=" + errorTextToWide(e.what()));
            if (more) {
                service.status(L"Payload " + entry.path + L" с сервера " + label + L" не прошёл проверку — переключаюсь на " +
                               serverLabel(candidates[k + 1]));
            }
        }
    }
    throw LauncherError(failure);
}
