#include "update/payload_fetch.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "core/http.h"
#include "core/release.h"
#include "core/text.h"
#include "core/url.h"
#include "core/virtual_path.h"
#include "core/atomic_file.h"
#include "core/zlib.h"
#include "platform/files.h"
#include "platform/clock.h"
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

// The body of one payload as the failover loop drives it: `request` asks a
// server for it from byte `from` on (0: the whole body; a server may answer
// a range with the whole body, and the body then starts over), raising what
// the download raised; `have` is how much of it is kept; `restart` drops
// that; `accept` validates what came; `cannotStore` and `refused` say that
// the last failure was the local disk's or the payload's own checks', not
// the transfer's.
struct PayloadSource {
    std::function<void(const std::wstring& url, std::uint64_t from, HttpExchange& exchange)> request;
    std::function<std::uint64_t()> have;
    std::function<void()> restart;
    std::function<Accepted()> accept;
    std::function<bool()> cannotStore;
    std::function<bool()> refused;
};

// A server that keeps cutting the same body is left after this many
// continuations, each of which brought new bytes.
constexpr unsigned kMaxResumes = 256;
// Rounds over the servers that were overloaded before a file gives up.
constexpr unsigned kOverloadRounds = 6;

bool isCut(const char* reason) {
    // A slow server is failed over, not asked again.
    return std::string_view(reason).rfind("HTTP transfer too slow", 0) != 0 &&
           std::string_view(reason).rfind("HTTP range mismatch", 0) != 0;
}

enum class Ending { Accepted, Failed, Overloaded, CannotStore };

class Failover {
public:
    Failover(LauncherService& service, const ListEntry& entry, const CancelFlag* cancel, PayloadSource& source)
        : service_(service),
          entry_(entry),
          cancel_(cancel),
          source_(source),
          health_(service.health ? service.health : std::make_shared<MirrorHealth>()),
          relative_(L"element/" + toServerPath(entry.path)) {}

    // The selected server, then the others; a server that did not answer
    // earlier in the operation, or is overloaded, after them. Raises the last
    // failure when no server gave a valid payload.
    bool run(const std::vector<UpdateServer>& candidates) {
        std::vector<std::size_t> round(candidates.size());
        for (std::size_t k = 0; k < round.size(); ++k) round[k] = k;
        for (unsigned pass = 0;; ++pass) {
            const std::vector<std::size_t> order = inOrderOfHealth(candidates, round);
            std::vector<std::size_t> overloaded;
            for (std::size_t n = 0; n < order.size(); ++n) {
                const UpdateServer& server = candidates[order[n]];
                const UpdateServer* next = n + 1 < order.size() ? &candidates[order[n + 1]] : nullptr;
                switch (tryServer(server, next)) {
                    case Ending::Accepted: return true;
                    case Ending::CannotStore: return false;
                    case Ending::Overloaded: overloaded.push_back(order[n]); break;
                    case Ending::Failed: break;
                }
            }
            if (overloaded.empty() || pass + 1 >= kOverloadRounds) throw LauncherError(failure_);
            round = std::move(overloaded);
        }
    }

private:
    std::vector<std::size_t> inOrderOfHealth(const std::vector<UpdateServer>& candidates,
                                             const std::vector<std::size_t>& round) {
        std::vector<std::size_t> healthy, busy, dead;
        for (const std::size_t k : round) {
            if (health_->unreachable(candidates[k]))
                dead.push_back(k);
            else if (health_->busyUntil(candidates[k]))
                busy.push_back(k);
            else
                healthy.push_back(k);
        }
        // Passed over while another server is left: each says why, once.
        const bool others = !healthy.empty();
        for (const std::size_t k : busy) {
            if (others) service_.logLine(L"attempt skipped server=" + serverLabel(candidates[k]) + L" reason=overloaded");
        }
        for (const std::size_t k : dead) {
            if (others || !busy.empty())
                service_.logLine(L"attempt skipped server=" + serverLabel(candidates[k]) +
                                 L" reason=no answer earlier in this run");
        }
        healthy.insert(healthy.end(), busy.begin(), busy.end());
        healthy.insert(healthy.end(), dead.begin(), dead.end());
        return healthy;
    }

    // Waits, stoppably, while the server asked to be left alone.
    void waitWhileBusy(const UpdateServer& server) {
        const std::optional<std::uint64_t> until = health_->busyUntil(server);
        if (!until) return;
        const std::uint64_t seconds = (*until - platform::monotonicMs() + 999) / 1000;
        service_.status(L"Сервер " + serverLabel(server) + L" перегружен — повторяю через " + decimal(seconds) + L" с");
        while (platform::monotonicMs() < *until) {
            throwIfCancelled(cancel_);
            platform::sleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(100, *until - platform::monotonicMs())));
        }
    }

    Ending tryServer(const UpdateServer& server, const UpdateServer* next) {
        throwIfCancelled(cancel_);
        waitWhileBusy(server);
        const std::wstring label = serverLabel(server);
        const std::wstring url = joinUrl(server.baseUrl, relative_);
        service_.status(L"Скачивается: " + entry_.path + L"  [" + label + L"]");
        service_.logLine(L"attempt=" + decimal(++attempt_));
        service_.logLine(L"server=" + label);
        service_.logLine(L"payload_url=" + url);

        if (!resumable_) source_.restart();
        std::uint64_t from = source_.have();
        for (unsigned resumes = 0;; ++resumes) {
            HttpExchange exchange;
            try {
                source_.request(url, from, exchange);
                service_.logLine(L"http_status=" + decimal(exchange.status));
                service_.logLine(L"payload_size=" + decimal(source_.have()));
                break;
            } catch (const std::exception& e) {
                if (source_.cannotStore()) return Ending::CannotStore;
                const bool ownCheck = source_.refused();
                // A body cut short after bringing new bytes goes on where it
                // stopped, on the same server.
                if (!ownCheck && exchange.received > 0 && isCut(e.what()) && !isCancelled(cancel_) &&
                    resumes < kMaxResumes) {
                    from = source_.have();
                    service_.logLine(L"resume server=" + label + L" from=" + decimal(from) + L" reason=" +
                                     errorTextToWide(e.what()));
                    continue;
                }
                // What came before stays good for the next server unless the
                // payload's own checks refused it.
                resumable_ = !ownCheck && source_.have() > 0;
                return failed(server, next, e.what(), exchange, L"download",
                              L"Сервер " + label + L" не отдал " + entry_.path + L" — переключаюсь на ");
            }
        }
        resumable_ = false;
        try {
            const Accepted payload = source_.accept();
            service_.logLine(L"compression=" + payload.compression);
            service_.logLine(L"decoded_size=" + decimal(payload.size));
            service_.logLine(L"actual_md5=" + payload.md5);
            service_.logLine(L"md5=OK");
            return Ending::Accepted;
        } catch (const std::exception& e) {
            if (source_.cannotStore()) return Ending::CannotStore;
            return failed(server, next, e.what(), HttpExchange{}, L"payload-validation",
                          L"Payload " + entry_.path + L" с сервера " + label + L" не прошёл проверку — переключаюсь на ");
        }
    }

    Ending failed(const UpdateServer& server, const UpdateServer* next, const char* reason,
                  const HttpExchange& exchange, const wchar_t* stage, const std::wstring& switching) {
        failure_ = reason;
        service_.logLine(std::wstring(L"ERROR stage=") + stage + L" virtual=" + entry_.path + L" server=" +
                         serverLabel(server) + L" reason=" + errorTextToWide(reason));
        if (next != nullptr) service_.status(switching + serverLabel(*next));
        if (exchange.unreachable) health_->markUnreachable(server);
        if (exchange.status != 503 && exchange.status != 429) return Ending::Failed;
        const std::uint64_t wait = health_->markOverloaded(server, exchange.retryAfterSeconds, overloads_++);
        service_.logLine(L"overloaded server=" + serverLabel(server) + L" wait_ms=" + decimal(wait));
        return Ending::Overloaded;
    }

    LauncherService& service_;
    const ListEntry& entry_;
    const CancelFlag* cancel_;
    PayloadSource& source_;
    const std::shared_ptr<MirrorHealth> health_;
    const std::wstring relative_;
    std::string failure_ = "all patch servers failed";
    std::uint64_t attempt_ = 0;
    unsigned overloads_ = 0;
    bool resumable_ = false;
};

// Every attempt's log lines and status lines, under the record's head.
bool fetchWithFailover(LauncherService& service, const UpdateServer& selected, const ListEntry& entry,
                       const std::wstring& tag, std::int32_t version, const CancelFlag* cancel, PayloadSource& source) {
    service.logLine(L"[" + tag + L"]");
    service.logLine(L"version=" + decimal(version));
    service.logLine(L"virtual=" + entry.path);
    service.logLine(L"relative_url=element/" + toServerPath(entry.path));
    service.logLine(L"expected_md5=" + entry.md5);
    Failover failover(service, entry, cancel, source);
    return failover.run(serverCandidates(service.settings, selected));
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
    bool refused = false;
    PayloadSource source;
    source.restart = [&] {
        // A fresh pair of files per body; the last one's go with it.
        stream.reset();
        signedBody.reset();
        signedBody.emplace(service.mirrorRelease(), payloadReleasePath(entry.path));
        stream.emplace(destination, memberLimit.value_or(kPayloadLimit));
    };
    source.have = [&] { return stream ? stream->raw.length : 0; };
    source.request = [&](const std::wstring& url, std::uint64_t from, HttpExchange& exchange) {
        refused = false;
        if (!stream) source.restart();
        signedBody->continueAt(from);
        // A server that answers a range with the whole body: it starts over.
        bool fresh = from == 0;
        const auto begin = [&] {
            if (fresh || exchange.resumed) return;
            source.restart();
            fresh = true;
        };
        const auto checked = [&](auto&& step) {
            try {
                step();
            } catch (...) {
                refused = true;
                throw;
            }
        };
        BodySink sink;
        sink.declared = [&](std::uint64_t length) {
            begin();
            checked([&] { signedBody->declared(length); });
        };
        sink.piece = [&](const std::uint8_t* data, std::size_t size) {
            begin();
            checked([&] {
                signedBody->piece(data, size);
                stream->piece(data, size);
            });
        };
        getUrlStreaming(service.session, url, cancel, sink, HttpGet{from, {}}, exchange);
        begin();
    };
    source.accept = [&] {
        try {
            signedBody->finish();
        } catch (...) {
            refused = true;
            throw;
        }
        const Accepted accepted = stream->finish(
            entry, [&service](const std::wstring& text) { service.status(text); }, memberLimit.has_value());
        if (memberLimit && accepted.size > *memberLimit) throw LauncherError("PCK entry too large");
        result = std::move(stream->accepted);
        return accepted;
    };
    source.cannotStore = [&] { return stream && (stream->raw.cannotStore || stream->decoded.cannotStore); };
    source.refused = [&] { return refused; };
    return fetchWithFailover(service, selected, entry, tag, version, cancel, source);
}
