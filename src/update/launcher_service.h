#pragma once
// What one thread of a long operation works with: the settings it reads, an
// HTTP session that only this thread uses, and the reporter through which it
// reaches the user. A front end makes one that opens its own session; a run
// makes one per transfer over that transfer thread's session, with a
// reporter that gathers the file's log record. Nothing in it changes while
// work runs, and no result is left in it: runs return an Outcome.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/atomic_file.h"
#include "core/cancel.h"
#include "core/http.h"
#include "core/manifest.h"
#include "core/outcome.h"
#include "core/release.h"
#include "core/reporter.h"
#include "core/sinks.h"
#include "update/mirror_health.h"
#include "core/update_list.h"
#include "platform/http.h"
#include "settings/settings.h"

#ifndef VORNELA_CONNECTIONS
#define VORNELA_CONNECTIONS 4
#endif

// Downloads a run makes at a time unless the caller chooses; a community's
// build sets it with the CMake cache variable VORNELA_CONNECTIONS.
inline constexpr unsigned kDefaultConnections = VORNELA_CONNECTIONS;
static_assert(kDefaultConnections >= 1, "VORNELA_CONNECTIONS must be at least 1");

// What reading a written file back found: the file missing, its MD5, or
// the error that stopped the reading.
struct WrittenFile {
    bool present = false;
    Md5Digest md5;
    std::optional<std::wstring> error;
};
// Safe on any thread.
WrittenFile readBack(const std::wstring& destination);

class LauncherService {
public:
    // A front end's engine: opens a session of its own (raises the
    // "WinHttpOpen" error when it cannot) and reports through the sinks,
    // which are then called under one lock from whichever thread reports.
    // `keys` are the release keys it demands a signature by (none: it
    // checks no release and asks for none).
    // `connections` is how many downloads a run makes at a time; `speedRule`
    // when a payload's server counts as too slow (the build's rule; tests
    // shorten it).
    LauncherService(LauncherSettings& settings, StatusSink status, ProgressSink progress, LogSink log,
                    unsigned connections = kDefaultConnections, ReleaseKeys keys = builtInReleaseKeys(),
                    SlowTransferRule speedRule = {});
    // The same run on another thread: `session` is that thread's own, and
    // `report` is how it reports (usually into a file's record).
    LauncherService(const LauncherService& run, platform::HttpSession& session, Reporter report);
    // The same thread's service for one operation whose mirror files must
    // all match `release` (null in a build without keys), with the record
    // of its servers' health that all its fetches and transfers share: the
    // caller's when it is already an operation's, else a fresh one.
    LauncherService(const LauncherService& caller, std::shared_ptr<const SignedRelease> release);
    LauncherService(const LauncherService&) = delete;
    LauncherService& operator=(const LauncherService&) = delete;

    // The server's version.ini; download failures propagate unchanged. With
    // release keys the mirror's signed release comes first and the manifest
    // carries it (fetchTrustedRelease, whose refusals it raises), and
    // version.ini must match it.
    ServerManifest fetchVersion(const UpdateServer& server, const CancelFlag* cancel);

    bool checksReleases() const { return !keys.empty(); }
    // What every file fetched from a mirror must match: null in a build
    // without keys. With keys but no release, raises, so that nothing can
    // reach the client unchecked.
    const SignedRelease* mirrorRelease() const;

    // Downloads a loose file, replaces it atomically and reads it back. False
    // when the replacement or its check failed (the log says why); download
    // errors and a folder that cannot be made are raised.
    bool applyFile(const UpdateServer& server, const ListEntry& entry, const std::wstring& tag, std::int32_t version,
                   const CancelFlag* cancel);
    // applyFile in two halves, for a caller that commits several files at
    // once (commitPendingFiles): fetchFile leaves the downloaded payload in
    // `pending` (false, logged and reported as by applyFile, when it cannot
    // be stored; raises what applyFile raises); finishFile takes whether the
    // commit succeeded and reads the file back.
    bool fetchFile(const UpdateServer& server, const ListEntry& entry, const std::wstring& tag, std::int32_t version,
                   const CancelFlag* cancel, PendingFile& pending);
    // `found`, when given, is what readBack already found in the file.
    bool finishFile(const ListEntry& entry, bool committed, const struct WrittenFile* found = nullptr);

    void status(const std::wstring& text) const { report.status(text); }
    void progress(std::int32_t done, std::int32_t total) const { report.progress(done, total); }
    void logLine(const std::wstring& text) const { report.logLine(text); }
    // "ERROR stage=<stage> url=<URL> reason=<error text>" for a small file of
    // a server that could not be had: the URL the failed request named (a
    // signed mirror's release file, say), else `url`.
    void logFailedFetch(const wchar_t* stage, const std::wstring& url, const std::exception& error) const;

    // Read by every thread of a run; written only on the run's own thread,
    // through saveClientVersion and saveGuildIconVersion.
    LauncherSettings& settings;

private:
    ServerManifest fetchManifest(const UpdateServer& server, const CancelFlag* cancel);

    std::unique_ptr<platform::HttpSession> ownSession_;  // a front end's; empty for a transfer's view

public:
    platform::HttpSession& session;  // used only by the thread this service belongs to
    const Reporter report;
    const unsigned connections;  // downloads at a time in the runs
    const SlowTransferRule speedRule;
    const ReleaseKeys keys;
    // Set for one operation by the view constructor; shared by its transfers.
    const std::shared_ptr<const SignedRelease> release;
    // The operation's servers as its transfers found them; null outside an
    // operation (each fetch then starts knowing nothing).
    const std::shared_ptr<MirrorHealth> health;
};

// An error's narrow text for a wide message: empty for null or empty text,
// UTF-8 where it converts, else the ANSI code page, else "ошибка".
std::wstring errorTextToWide(const char* text);
