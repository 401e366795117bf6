#include "update/payload_fetch.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "core/http.h"
#include "core/release.h"
#include "core/text.h"
#include "core/url.h"
#include "core/virtual_path.h"
#include "core/atomic_file.h"
#include "core/zlib.h"
#include "platform/files.h"
#include "platform/process.h"
#include "update/payload_inflate.h"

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

namespace {

struct Accepted {
    std::wstring compression;
    std::uint64_t size = 0;
    Md5Digest md5;
};

// Tries each candidate server with `download` (which fetches the body and
// returns its length, raising a download failure) and `accept` (which
// validates what came, raising a validation failure), with the log lines and
// status lines of every attempt. False, with no line about the attempt, when
// an attempt failed because the payload cannot be kept on the local disk
// (`cannotStore`): no other server would change that.
bool fetchWithFailover(LauncherService& service, const UpdateServer& selected, const ListEntry& entry,
                       const std::wstring& tag, std::int32_t version, const CancelFlag* cancel,
                       const std::function<std::uint64_t(const std::wstring& url, std::uint32_t* status)>& download,
                       const std::function<Accepted()>& accept, const std::function<bool()>& cannotStore) {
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

        try {
            std::uint32_t httpStatus = 0;
            const std::uint64_t size = download(url, &httpStatus);
            service.logLine(L"http_status=" + decimal(httpStatus));
            service.logLine(L"payload_size=" + decimal(size));
        } catch (const std::exception& e) {
            if (cannotStore()) return false;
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
            const Accepted payload = accept();
            service.logLine(L"compression=" + payload.compression);
            service.logLine(L"decoded_size=" + decimal(payload.size));
            service.logLine(L"actual_md5=" + payload.md5);
            service.logLine(L"md5=OK");
            return true;
        } catch (const std::exception& e) {
            if (cannotStore()) return false;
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

// One form of a payload (the body as it came, or its zlib decoding) with its
// running MD5, written beside the destination as it arrives. The first
// `holdLimit` bytes wait in memory instead: the body of a zlib payload is
// kept only in case it fails to decode, and a file created and deleted for
// every small payload would cost more than the download.
//
// Past `keepLimit` bytes the form cannot be valid: it is no longer kept,
// only hashed, so that a body without end cannot fill the disk.
struct SpooledForm {
    SpooledForm(std::size_t hold, std::uint64_t keep) : holdLimit(hold), keepLimit(keep) {}

    void append(const std::uint8_t* data, std::size_t size) {
        md5.update(data, size);
        length += size;
        if (tooLong) return;
        if (length > keepLimit) {
            tooLong = true;
            discard();
            return;
        }
        if (!file.isOpen() && held.size() + size <= holdLimit) {
            held.insert(held.end(), data, data + size);
            return;
        }
        spill();
        if (!appendPendingFile(file, data, size)) storeFailed();
    }

    // The form is the payload: everything is in its file.
    PendingFile keep() {
        spill();
        return std::move(file);
    }

    void discard() {
        file.discard();
        Bytes().swap(held);
    }

    void spill() {
        if (!file.isOpen()) {
            bool begun = false;
            try {
                begun = beginPendingFile(target, file);
            } catch (const std::filesystem::filesystem_error&) {
            }
            if (!begun) storeFailed();
        }
        if (held.empty()) return;
        if (!appendPendingFile(file, held.data(), held.size())) storeFailed();
        Bytes().swap(held);
    }

    // Ends the download: what came cannot be kept on this disk.
    [[noreturn]] void storeFailed() {
        cannotStore = true;
        throw LauncherError("WriteFile failed");
    }

    std::wstring target;
    std::size_t holdLimit;
    std::uint64_t keepLimit;
    bool tooLong = false;
    bool cannotStore = false;
    Bytes held;
    PendingFile file;
    LegacyFormat::Md5Stream md5;
    std::uint64_t length = 0;
};

// What the body of one download may hold in memory while it decodes.
constexpr std::size_t kHeldBody = 256u << 10;

// A body validated while it downloads: the raw MD5 and, as long as the
// stream decodes, the zlib decoding and its MD5. Decides zlib first: the
// decoded form when its MD5 matches, else the body as it came when its MD5
// does, else neither. The body is kept only up to `rawLimit`, the longest
// it may be to be taken as it came.
struct StreamedPayload {
    StreamedPayload(const std::wstring& target, std::uint64_t rawLimit)
        : raw(kHeldBody, rawLimit), decoded(0, kPayloadLimit), inflater(kPayloadLimit) {
        raw.target = target;
        decoded.target = target;
    }

    void piece(const std::uint8_t* data, std::size_t size) {
        raw.append(data, size);
        if (!decoding) return;
        try {
            inflater.feed(data, size, [this](const std::uint8_t* d, std::size_t n) { decoded.append(d, n); });
        } catch (const std::exception& e) {
            stopDecoding(e.what());
        }
    }

    void stopDecoding(const char* reason) {
        decoding = false;
        zlibReason = errorTextToWide(reason);
        decoded.discard();
    }

    // The form that matches, kept in `accepted`.
    Accepted finish(const ListEntry& entry, const StatusSink& status, bool memberLimit) {
        if (decoding) {
            try {
                inflater.finish([this](const std::uint8_t* d, std::size_t n) { decoded.append(d, n); });
                const Md5Digest md5 = decoded.md5.finish();
                if (sameMd5(md5, entry.md5)) {
                    accepted = decoded.keep();
                    raw.discard();
                    return {L"zlib", decoded.length, md5};
                }
                stopDecoding("");
                zlibReason = L"после распаковки MD5 не совпал (" + md5 + L")";
            } catch (const std::exception& e) {
                stopDecoding(e.what());
            }
        }
        const Md5Digest rawMd5 = raw.md5.finish();
        if (sameMd5(rawMd5, entry.md5) && raw.tooLong) {
            raw.discard();
            throw LauncherError(memberLimit ? "PCK entry too large" : "patch payload too large");
        }
        if (sameMd5(rawMd5, entry.md5)) {
            status(L"Сервер отдал файл без zlib, MD5 совпал — применяю как raw: " + entry.path);
            accepted = raw.keep();
            return {L"raw", raw.length, rawMd5};
        }
        raw.discard();
        status(L"Payload поврежден или не соответствует update-листу: " + entry.path + L"; zlib: " + zlibReason +
               L"; raw MD5: " + rawMd5 + L"; ожидалось: " + entry.md5);
        throw LauncherError("patch payload is neither valid zlib nor matching raw data");
    }

    SpooledForm raw, decoded;
    PayloadInflater inflater;
    bool decoding = true;
    std::wstring zlibReason;
    PendingFile accepted;
};

}  // namespace

namespace {

// A download killed midway leaves its temporary files beside the target, as
// large as what had arrived. The next download of the same target clears
// those of other processes, so stopped downloads do not keep their bytes.
// A folder is read once per process, not once per download: an update of
// thousands of files in one folder would otherwise read it thousands of times.
void removeLeftoverTemporaries(const std::wstring& destination) {
    static std::mutex mutex;
    // folder -> target name -> the leftovers found beside it
    static std::map<std::wstring, std::map<std::wstring, std::vector<std::wstring>>> leftovers;

    const std::filesystem::path target = platform::fsPath(destination);
    const std::wstring marker = L".vornela_tmp_";
    const std::wstring own = marker + std::to_wstring(platform::currentProcessId()) + L"_";
    const std::lock_guard<std::mutex> hold(mutex);
    const auto [folder, fresh] = leftovers.try_emplace(platform::widePath(target.parent_path()));
    if (fresh) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::wstring name = platform::widePath(it->path().filename());
            const std::size_t at = name.find(marker);
            if (at != std::wstring::npos && name.compare(at, own.size(), own) != 0)
                folder->second[name.substr(0, at)].push_back(platform::widePath(it->path()));
        }
    }
    const auto found = folder->second.find(platform::widePath(target.filename()));
    if (found == folder->second.end()) return;
    for (const std::wstring& path : found->second) platform::deleteFile(path);
    folder->second.erase(found);
}

}  // namespace

bool fetchPayloadToFile(LauncherService& service, const UpdateServer& selected, const ListEntry& entry,
                        const std::wstring& tag, std::int32_t version, const CancelFlag* cancel,
                        const std::wstring& destination, PendingFile& result,
                        std::optional<std::uint64_t> memberLimit) {
    removeLeftoverTemporaries(destination);
    std::optional<StreamedPayload> stream;
    // In a build with release keys the body must also be the one the
    // release signed: what goes past its size never reaches the decoder.
    std::optional<SignedBody> signedBody;
    return fetchWithFailover(
            service, selected, entry, tag, version, cancel,
            [&](const std::wstring& url, std::uint32_t* status) {
                // A fresh pair of files per attempt; the last attempt's go
                // with it.
                stream.reset();
                signedBody.reset();
                signedBody.emplace(service.mirrorRelease(), payloadReleasePath(entry.path));
                stream.emplace(destination, memberLimit.value_or(kPayloadLimit));
                BodySink sink;
                sink.piece = [&](const std::uint8_t* data, std::size_t size) { stream->piece(data, size); };
                getUrlStreaming(service.session, url, cancel, status, signedBody->guard(std::move(sink)));
                return stream->raw.length;
            },
            [&] {
                signedBody->finish();
                const Accepted accepted = stream->finish(
                    entry, [&service](const std::wstring& text) { service.status(text); }, memberLimit.has_value());
                if (memberLimit && accepted.size > *memberLimit) throw LauncherError("PCK entry too large");
                result = std::move(stream->accepted);
                return accepted;
            },
            [&] { return stream && (stream->raw.cannotStore || stream->decoded.cannotStore); });
}
