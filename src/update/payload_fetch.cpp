#include "update/payload_fetch.h"

#include <algorithm>
#include <cwchar>
#include <exception>
#include <functional>
#include <map>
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
#include "platform/mutex.h"
#include "platform/process.h"
#include "update/payload_failover.h"
#include "update/payload_inflate.h"

namespace {

// The longest a zlib payload decodes to, and a member's body may be.
constexpr std::uint64_t kPayloadLimit = 0x80000000ull;
// A loose file taken as it came has no such limit (files over 2 GiB are
// published raw): past kPayloadLimit it is bounded by its disk instead,
// which must keep this much free, asked again every kRoomCheckEvery bytes.
constexpr std::uint64_t kNoRawLimit = ~std::uint64_t{0};
constexpr std::uint64_t kDiskReserve = 64ull << 20;
constexpr std::uint64_t kRoomCheckEvery = 64ull << 20;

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

constexpr const wchar_t* kResumeRecordSuffix = L".resume";

// What a partial body is the start of: the payload's server path and the
// digest its list gives, one line each.
std::string resumeRecord(const ListEntry& entry) {
    return "vornela-partial 1\n" + toUtf8(toServerPath(entry.path)) + "\n" + toUtf8(asciiUpper(entry.md5)) + "\n";
}

// One form of a payload (the body as it came, or its zlib decoding) with its
// running MD5, written beside the destination as it arrives. The first
// `holdLimit` bytes wait in memory instead: the body of a zlib payload is
// kept only in case it fails to decode, and a file created and deleted for
// every small payload would cost more than the download.
//
// Past `keepLimit` bytes the form cannot be valid: it is no longer kept,
// only hashed, so that a body without end cannot fill the disk. A form
// without a limit is bounded by its disk past kPayloadLimit bytes.
struct SpooledForm {
    SpooledForm(std::size_t hold, std::uint64_t keep) : holdLimit(hold), keepLimit(keep) {}
    ~SpooledForm() { dropRecord(); }
    SpooledForm(const SpooledForm&) = delete;
    SpooledForm& operator=(const SpooledForm&) = delete;

    void append(const std::uint8_t* data, std::size_t size) {
        md5.update(data, size);
        length += size;
        if (tooLong) return;
        if (keepLimit == kNoRawLimit && length > nextRoomCheck) {
            needRoom(0);
            nextRoomCheck = length + kRoomCheckEvery;
        }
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
        // A body large enough to be written as it comes is worth going on
        // from if this process is killed.
        if (!record.empty() && recordPath.empty()) {
            const std::wstring path = file.tempPath + kResumeRecordSuffix;
            if (writeAtomicFile(path, reinterpret_cast<const std::uint8_t*>(record.data()), record.size()))
                recordPath = path;
            record.clear();
        }
    }

    // The form is the payload: everything is in its file.
    PendingFile keep() {
        spill();
        dropRecord();
        return std::move(file);
    }

    void discard() {
        dropRecord();
        file.discard();
        Bytes().swap(held);
    }

    // A killed process leaves the file and this record beside it, which tell
    // the next one what the bytes are the start of; the record goes with
    // the file in every other case.
    void dropRecord() {
        if (recordPath.empty()) return;
        platform::deleteFile(recordPath);
        recordPath.clear();
    }

    void spill() {
        if (!file.isOpen()) {
            bool begun = false;
            try {
                begun = beginPendingFile(target, file);
            } catch (const platform::FileSystemError&) {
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

    // The body will be `total` bytes long: one past the decoding limit must
    // fit on the disk before more of it is written.
    void expect(std::uint64_t total) {
        if (keepLimit == kNoRawLimit && total > kPayloadLimit && total > length) needRoom(total - length);
    }

    // `more` bytes still to be written, with the reserve left over; a disk
    // whose free space cannot be asked is left to the writes to tell.
    void needRoom(std::uint64_t more) {
        const std::wstring folder = platform::widePath(platform::Path(target).parent_path());
        std::uint64_t free = 0;
        if (!platform::availableSpace(folder, &free) || (free >= kDiskReserve && free - kDiskReserve >= more)) return;
        cannotStore = true;
        const std::string text = "not enough disk space in " + toUtf8(folder) + " (" + std::to_string(more) +
                                 " more bytes needed and " + std::to_string(kDiskReserve) + " to spare, " +
                                 std::to_string(free) + " free)";
        noRoom = std::make_exception_ptr(
            LauncherError(text, ErrorDetail{ErrorKind::DiskFull, "not enough disk space", platform::kErrorDiskFull, 0,
                                            folder}));
        std::rethrow_exception(noRoom);
    }

    std::wstring target;
    std::string record;      // written beside the file once it has one; empty: none
    std::wstring recordPath;  // the record written, until it goes
    std::size_t holdLimit;
    std::uint64_t keepLimit;
    bool tooLong = false;
    bool cannotStore = false;
    std::exception_ptr noRoom;  // why it could not be stored, when the disk was too small
    std::uint64_t nextRoomCheck = kPayloadLimit;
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
    StreamedPayload(const std::wstring& target, std::uint64_t rawLimit, std::string record)
        : raw(kHeldBody, rawLimit), decoded(0, kPayloadLimit), inflater(kPayloadLimit) {
        raw.target = target;
        raw.record = std::move(record);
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
            throwRefused(memberLimit ? "PCK entry too large" : "patch payload too large");
        }
        if (sameMd5(rawMd5, entry.md5)) {
            status(L"Сервер отдал файл без zlib, MD5 совпал — применяю как raw: " + entry.path);
            accepted = raw.keep();
            return {L"raw", raw.length, rawMd5};
        }
        raw.discard();
        status(L"Payload поврежден или не соответствует update-листу: " + entry.path + L"; zlib: " + zlibReason +
               L"; raw MD5: " + rawMd5 + L"; ожидалось: " + entry.md5);
        throwRefused("patch payload is neither valid zlib nor matching raw data");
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
// those of other processes, so stopped downloads do not keep their bytes,
// all but a body whose record names the same payload (`record`): that one
// is returned, for the download to go on from.
// A folder is read once per process, not once per download: an update of
// thousands of files in one folder would otherwise read it thousands of times.
// A record's text; empty when it cannot be read or is no record's size.
std::string readRecord(const std::wstring& path) {
    platform::File file = platform::openFile(path, {platform::FileAccess::Read, platform::kShareRead,
                                                    platform::FileCreate::OpenExisting, platform::kHintNone});
    std::string text(4096, '\0');
    std::size_t got = 0;
    if (!file.isOpen() || !platform::readAt(file, 0, text.data(), text.size(), &got) || got == text.size()) return {};
    text.resize(got);
    return text;
}

platform::Mutex leftoversLock;
// folder -> target name -> the leftovers found beside it
std::map<std::wstring, std::map<std::wstring, std::vector<std::wstring>>> leftovers GUARDED_BY(leftoversLock);

std::optional<std::wstring> removeLeftoverTemporaries(const std::wstring& destination, const std::string& record) {

    const platform::Path target = platform::Path(destination);
    const std::wstring marker = L".vornela_tmp_";
    const std::wstring own = marker + std::to_wstring(platform::currentProcessId()) + L"_";
    const platform::MutexLock hold(leftoversLock);
    const auto [folder, fresh] = leftovers.try_emplace(platform::widePath(target.parent_path()));
    if (fresh) {
        std::vector<std::wstring> names;
        platform::listFolder(folder->first, &names);
        for (const std::wstring& name : names) {
            const std::size_t at = name.find(marker);
            if (at != std::wstring::npos && name.compare(at, own.size(), own) != 0)
                folder->second[name.substr(0, at)].push_back(
                    platform::widePath(target.parent_path() / platform::Path(name)));
        }
    }
    const auto found = folder->second.find(platform::widePath(target.filename()));
    if (found == folder->second.end()) return std::nullopt;
    // The body a record says is the start of this same payload is kept.
    std::optional<std::wstring> partial;
    for (const std::wstring& path : found->second) {
        if (partial || !path.ends_with(kResumeRecordSuffix)) continue;
        const std::wstring body = path.substr(0, path.size() - std::wcslen(kResumeRecordSuffix));
        std::error_code ec;
        if (platform::pathKind(body, ec) != platform::PathKind::File) continue;
        if (readRecord(path) == record) partial = body;
    }
    for (const std::wstring& path : found->second) {
        if (!partial || path != *partial) platform::deleteFile(path);
    }
    folder->second.erase(found);
    return partial;
}

// The bytes of a partial body an earlier process left, fed through `feed`
// as if they came again; the file goes. False (nothing fed that counts)
// when it cannot be read whole.
bool replayPartial(const std::wstring& path, const std::function<void(const std::uint8_t*, std::size_t)>& feed) {
    platform::File file = platform::openFile(path, {platform::FileAccess::Read, platform::kShareRead,
                                                    platform::FileCreate::OpenExisting, platform::kHintSequential});
    bool whole = file.isOpen();
    Bytes buffer(whole ? 1u << 20 : 0);
    while (whole) {
        std::size_t got = 0;
        if (!platform::readNext(file, buffer.data(), buffer.size(), &got)) whole = false;
        if (!whole || got == 0) break;
        feed(buffer.data(), got);
    }
    file = platform::File();
    platform::deleteFile(path);
    return whole;
}

}  // namespace

bool fetchPayloadToFile(LauncherService& service, const UpdateServer& selected, const ListEntry& entry,
                        const std::wstring& tag, std::int32_t version, const CancelFlag* cancel,
                        const std::wstring& destination, PendingFile& result,
                        std::optional<std::uint64_t> memberLimit) {
    const std::string record = resumeRecord(entry);
    const std::optional<std::wstring> partial = removeLeftoverTemporaries(destination, record);
    std::optional<StreamedPayload> stream;
    // In a build with release keys the body must also be the one the
    // release signed: what goes past its size never reaches the decoder.
    std::optional<SignedBody> signedBody;
    MirrorBody source;
    source.restart = [&] {
        // A fresh pair of files per body; the last one's go with it.
        stream.reset();
        signedBody.reset();
        signedBody.emplace(service.mirrorRelease(), payloadReleasePath(entry.path));
        stream.emplace(destination, memberLimit.value_or(kNoRawLimit), record);
    };
    source.have = [&] { return stream ? stream->raw.length : 0; };
    source.request = [&](const std::wstring& url, const HttpGet& get, HttpExchange& exchange) {
        const std::uint64_t from = get.from;
        if (!stream) source.restart();
        signedBody->continueAt(from);
        // A server that answers a range with the whole body: it starts over.
        bool fresh = from == 0;
        const auto begin = [&] {
            if (fresh || exchange.resumed) return;
            source.restart();
            fresh = true;
        };
        BodySink sink;
        sink.declared = [&](std::uint64_t length) {
            begin();
            signedBody->declared(length);
            const std::uint64_t kept = stream->raw.length;
            stream->raw.expect(length > kNoRawLimit - kept ? kNoRawLimit : kept + length);
        };
        sink.piece = [&](const std::uint8_t* data, std::size_t size) {
            begin();
            signedBody->piece(data, size);
            stream->piece(data, size);
        };
        getUrlStreaming(service.session, url, cancel, sink, get, exchange);
        begin();
    };
    source.accept = [&] {
        signedBody->finish();
        const Accepted accepted = stream->finish(
            entry, [&service](const std::wstring& text) { service.status(text); }, memberLimit.has_value());
        if (memberLimit && accepted.size > *memberLimit) throwRefused("PCK entry too large");
        result = std::move(stream->accepted);
        return accepted;
    };
    source.cannotStore = [&] { return stream && (stream->raw.cannotStore || stream->decoded.cannotStore); };
    if (partial) {
        // What a killed run had of this payload is checked again from its
        // start, and the download goes on after it.
        source.restart();
        bool fed = false;
        try {
            fed = replayPartial(*partial, [&](const std::uint8_t* data, std::size_t size) {
                signedBody->piece(data, size);
                stream->piece(data, size);
            });
        } catch (const std::exception&) {
            fed = false;
        }
        if (!fed || source.cannotStore()) source.restart();
        service.logLine(L"resume partial=" + *partial + L" bytes=" + decimal(source.have()));
    }
    if (fetchWithFailover(service, selected, entry, tag, version, cancel, source)) return true;
    // A disk too small for the file is said as such, not as a failed write.
    if (stream && stream->raw.noRoom) std::rethrow_exception(stream->raw.noRoom);
    return false;
}
