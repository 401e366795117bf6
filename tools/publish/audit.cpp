#include "audit.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>

#include "client_scan.h"
#include "core/error.h"
#include "core/http.h"
#include "core/manifest.h"
#include "core/text.h"
#include "core/url.h"
#include "core/work_queue.h"
#include "platform/files.h"
#include "platform/std_filesystem.h"
#include "release_sign.h"

namespace fs = std::filesystem;

namespace {

// The most of a served version.ini kept to read its Version from; a longer
// one is reported by its size alone.
constexpr std::uint64_t kManifestKeep = 65536;

struct PublishedFile {
    std::wstring path;     // below the mirror folder, "/" between folders
    std::wstring request;  // below a server's base URL
    bool noCache = false;  // the launcher asks for it past any cache
    fs::path local;
    SignedFile content;  // of the mirror's copy, once hashed
};

enum class Verdict { Same, Missing, Different, Stale, Unreachable };

struct Finding {
    Verdict verdict = Verdict::Same;
    std::wstring detail;
};

std::string utf8(const fs::path& path) { return toUtf8(platform::widePath(path)); }

// Every byte of the UTF-8 escaped but RFC 3986's unreserved characters: for
// a payload name that is toServerPath's form, the very path a launcher
// requests, which the server decodes back to the name on its disk ("+" and
// "=" escaped, "~" not).
std::wstring percentEncoded(std::wstring_view component) { return ::percentEncoded(toUtf8(component)); }

bool isUpdateListName(std::wstring_view name) {
    constexpr std::wstring_view kStart = L"update", kEnd = L".list";
    if (name.size() <= kStart.size() + kEnd.size() || !name.starts_with(kStart) || !name.ends_with(kEnd)) return false;
    const std::wstring_view number = name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size());
    return std::all_of(number.begin(), number.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// What the mirror offers, sorted by path; not yet hashed.
std::vector<PublishedFile> listMirror(const fs::path& mirror, std::int32_t& version) {
    const fs::path ini = mirror / "version.ini";
    if (platform::pathKindOrThrow(platform::widePath(ini), "status") != platform::PathKind::File)
        throw LauncherError("the mirror " + utf8(mirror) + " has no version.ini: publish a version first");
    const ServerManifest manifest = parseServerManifest(readWholeFile(platform::widePath(ini)));
    version = manifest.version;

    std::map<std::wstring, PublishedFile> files;
    const auto add = [&](const std::wstring& path, const std::wstring& request, bool noCache) {
        files[path] = PublishedFile{path, request, noCache, mirror / platform::fsPath(path), {}};
    };
    for (const fs::directory_entry& entry : fs::directory_iterator(mirror)) {
        if (!entry.is_regular_file()) continue;
        const std::wstring name = platform::widePath(entry.path().filename());
        if (name == L"version.ini" || name == kReleaseFileName || name == kReleaseSignatureName)
            add(name, name, true);
        else if (name == L"md5files.list" || isUpdateListName(name))
            add(name, name, false);
    }
    if (!manifest.launcherFile.empty()) {
        std::optional<std::wstring> path;
        try {
            path = launcherFilePath(manifest.launcherFile);
        } catch (const LauncherError& e) {
            throw LauncherError(std::string("the mirror's version.ini: ") + e.what());
        }
        if (path) {
            // As the launcher joins it to the base URL: unescaped.
            if (platform::pathKindOrThrow(platform::widePath(mirror / platform::fsPath(*path)), "status") !=
                platform::PathKind::File)
                throw LauncherError("version.ini offers the launcher " + toUtf8(*path) + ", which the mirror does not hold");
            add(*path, *path, true);
        }
    }
    const fs::path element = mirror / "element";
    if (platform::pathKindOrThrow(platform::widePath(element), "status") == platform::PathKind::Directory) {
        for (fs::recursive_directory_iterator it(element), end; it != end; ++it) {
            if (!it->is_regular_file()) continue;
            std::wstring path = L"element", request = L"element";
            for (const fs::path& part : it->path().lexically_relative(element)) {
                const std::wstring name = platform::widePath(part);
                path += L"/" + name;
                request += L"/" + percentEncoded(name);
            }
            add(path, request, false);
        }
    }
    std::vector<PublishedFile> sorted;
    for (auto& [path, file] : files) sorted.push_back(std::move(file));
    return sorted;
}

std::wstring sizes(const std::wstring& served, std::uint64_t published) {
    return served + L" bytes served, " + decimal(published) + L" published";
}

// One download compared as it streams; nothing of a payload is kept.
Finding check(platform::HttpSession& session, const std::wstring& baseUrl, const PublishedFile& file,
              std::int32_t publishedVersion, const CancelFlag* stop) {
    const bool isManifest = file.path == L"version.ini";
    const std::uint64_t size = file.content.size;
    // A served version.ini is read whole (up to a limit) for its Version;
    // any other body ends as soon as its length shows it differs.
    const std::uint64_t allowed = isManifest ? std::max(size, kManifestKeep) : size;
    platform::Sha256Context hash;
    Bytes kept;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> otherLength;
    bool tooLong = false;
    BodySink sink;
    sink.declared = [&](std::uint64_t length) {
        if (length != size && !isManifest) {
            otherLength = length;
            throw LauncherError("another length");
        }
    };
    sink.piece = [&](const std::uint8_t* data, std::size_t n) {
        if (n > allowed - received) {
            tooLong = true;
            throw LauncherError("a longer body");
        }
        platform::sha256Update(hash, data, n);
        received += n;
        if (isManifest) kept.insert(kept.end(), data, data + n);
    };
    std::wstring url = joinUrl(baseUrl, file.request);
    if (file.noCache) url = noCacheUrl(url);
    std::uint32_t status = 0;
    try {
        getUrlStreaming(session, url, stop, &status, sink);
    } catch (const std::exception& e) {
        if (otherLength) return {Verdict::Different, sizes(decimal(*otherLength), size)};
        if (tooLong) return {Verdict::Different, sizes(L"more than " + decimal(allowed), size)};
        // No response at all to the first request: the server is not there.
        return {isManifest && status == 0 ? Verdict::Unreachable : Verdict::Missing, wideFromErrorText(e.what())};
    }
    Finding finding;
    if (received != size)
        finding = {Verdict::Different, sizes(decimal(received), size)};
    else if (platform::sha256Finish(hash) != file.content.sha256)
        finding = {Verdict::Different, L"same size, other bytes"};
    else
        return finding;
    if (isManifest) {
        const std::int32_t served = parseServerManifest(kept).version;
        if (served < publishedVersion)
            return {Verdict::Stale, L"serves version " + decimal(served) + L", published " + decimal(publishedVersion)};
    }
    return finding;
}

std::wstring errorTextOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return wideFromErrorText(e.what());
    } catch (...) {
        return L"unknown error";
    }
}

// Runs `job` for each of `items` on the queue, keeping below its limit, and
// hands each result to `claimed` on this thread as it comes. The job is
// copied into each task: a task may outlive this call when `claimed` raises,
// until the queue is destroyed.
void runEach(WorkQueue& queue, const std::vector<std::size_t>& items,
             const std::function<void(std::size_t item, unsigned worker, const CancelFlag* stop)>& job,
             const std::function<void(std::size_t item, const std::exception_ptr& error)>& claimed) {
    std::map<WorkQueue::Ticket, std::size_t> running;
    const auto claimOne = [&] {
        for (;;) {
            if (const std::optional<WorkQueue::Done> done = queue.next(std::chrono::milliseconds(250))) {
                const auto at = running.find(done->ticket);
                const std::size_t item = at->second;
                running.erase(at);
                claimed(item, done->error);
                return;
            }
        }
    };
    for (const std::size_t item : items) {
        while (queue.full()) claimOne();
        running.emplace(queue.schedule([job, item](unsigned worker, const CancelFlag* stop) { job(item, worker, stop); }),
                        item);
    }
    while (!running.empty()) claimOne();
}

// The lines of one server; true when it serves everything as published.
bool reportServer(const std::wstring& url, const std::vector<PublishedFile>& files, const Finding* findings,
                  std::size_t manifestAt, const AuditSink& line) {
    const std::size_t count = files.size();
    std::size_t missing = 0, different = 0;
    if (findings[manifestAt].verdict == Verdict::Unreachable) {
        line(url + L": unreachable: " + findings[manifestAt].detail);
        missing = count;
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const std::wstring& path = files[i].path;
            const std::wstring& detail = findings[i].detail;
            switch (findings[i].verdict) {
                case Verdict::Same:
                case Verdict::Unreachable:  // version.ini's alone, told above
                    break;
                case Verdict::Missing:
                    ++missing;
                    line(url + L": missing " + path + L": " + detail);
                    break;
                case Verdict::Different:
                    ++different;
                    line(url + L": different " + path + L": " + detail);
                    break;
                case Verdict::Stale:
                    ++different;
                    line(url + L": stale " + path + L": " + detail);
                    break;
            }
        }
    }
    const std::wstring total = decimal(static_cast<std::uint64_t>(count));
    if (missing == 0 && different == 0) {
        line(url + L": all " + total + L" files as published");
        return true;
    }
    line(url + L": " + total + L" files checked, " + decimal(static_cast<std::uint64_t>(missing)) + L" missing, " +
         decimal(static_cast<std::uint64_t>(different)) + L" different");
    return false;
}

}  // namespace

bool auditMirrors(const AuditOptions& options, const AuditSink& line) {
    const fs::path mirror = platform::fsPath(options.mirrorDir);
    std::int32_t publishedVersion = 0;
    std::vector<PublishedFile> files = listMirror(mirror, publishedVersion);
    const std::size_t count = files.size();
    const auto manifestAt = static_cast<std::size_t>(
        std::find_if(files.begin(), files.end(), [](const PublishedFile& f) { return f.path == L"version.ini"; }) -
        files.begin());
    const std::size_t servers = options.urls.size();

    // Declared before the queue: its tasks use them until it is destroyed.
    std::vector<Finding> findings(servers * count);
    const unsigned workers = std::max(1u, options.connections);
    std::vector<platform::HttpSession> sessions(workers);  // one per worker, opened by it
    WorkQueue queue(workers, workers);

    std::vector<std::size_t> items(count);
    for (std::size_t i = 0; i < count; ++i) items[i] = i;
    runEach(
        queue, items, [&](std::size_t i, unsigned, const CancelFlag*) { files[i].content = describeFile(files[i].local); },
        [](std::size_t, const std::exception_ptr& error) {
            if (error) std::rethrow_exception(error);
        });

    const auto download = [&](std::size_t item, unsigned worker, const CancelFlag* stop) {
        if (!sessions[worker].isOpen()) sessions[worker] = openHttpSession();
        findings[item] = check(sessions[worker], options.urls[item / count], files[item % count], publishedVersion, stop);
    };
    const auto failed = [&](std::size_t item, const std::exception_ptr& error) {
        if (error) findings[item] = {Verdict::Missing, errorTextOf(error)};
    };
    // version.ini first: a server that does not answer it is asked nothing more.
    items.clear();
    for (std::size_t s = 0; s < servers; ++s) items.push_back(s * count + manifestAt);
    runEach(queue, items, download, failed);
    items.clear();
    for (std::size_t s = 0; s < servers; ++s) {
        if (findings[s * count + manifestAt].verdict == Verdict::Unreachable) continue;
        for (std::size_t i = 0; i < count; ++i)
            if (i != manifestAt) items.push_back(s * count + i);
    }
    runEach(queue, items, download, failed);

    bool allGood = true;
    for (std::size_t s = 0; s < servers; ++s)
        allGood = reportServer(options.urls[s], files, &findings[s * count], manifestAt, line) && allGood;
    return allGood;
}
