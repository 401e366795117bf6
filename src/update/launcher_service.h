#pragma once
// The engine object every long operation runs through: the settings, one
// HTTP session, and the three callbacks by which operations reach the user.
// Operations leave a failure reason (lastError) and a result line
// (summaryText) behind for the controller to read after they return.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/atomic_file.h"
#include "core/cancel.h"
#include "core/manifest.h"
#include "core/sinks.h"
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
    // Raises the "WinHttpOpen" error when no session can be opened.
    LauncherService(LauncherSettings& settings, StatusSink status, ProgressSink progress, LogSink log);
    LauncherService(const LauncherService&) = delete;
    LauncherService& operator=(const LauncherService&) = delete;

    // The server's version.ini; download failures propagate unchanged.
    ServerManifest fetchVersion(const UpdateServer& server, const CancelFlag* cancel);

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

    // Starts the game without waiting for it (see game/game_launch.h for what
    // it raises). Window thread.
    void launchGame() const;

    void status(const std::wstring& text) const { statusSink(text); }
    void progress(std::int32_t done, std::int32_t total) const {
        if (progressSink) progressSink(done, total);
    }
    // Structured engine lines reach the log only in diagnostic mode.
    void logLine(const std::wstring& text) const;

    // Member order matters: the session is closed last.
    LauncherSettings& settings;
    platform::HttpSession session;
    StatusSink statusSink;
    ProgressSink progressSink;
    LogSink logSink;
    std::wstring lastError;
    std::wstring summaryText;
    unsigned connections = kDefaultConnections;  // downloads at a time in the runs
};

// An error's narrow text for a wide message: empty for null or empty text,
// UTF-8 where it converts, else the ANSI code page, else "ошибка".
std::wstring errorTextToWide(const char* text);
