#pragma once
// The launcher's controller: turns a command of the window (or the start of
// the program) into one long operation on a worker thread, and brings what
// the operation reports back to the window's thread. It holds no window: it
// talks to a ControllerView, which Launcher.exe implements with posted
// messages and message boxes, and a test with a queue of its own.
//
// Two threads meet here. The view's thread ("the window thread": the one that
// made the controller) calls every public function; debug builds check it.
// The worker runs one operation, reports through the view's post functions
// and leaves what it found for the window in found_. Rules:
//   1. At most one worker exists. busy_ is set before it starts and cleared
//      only by onOperationDone after joining it, or when it could not start.
//   2. The worker's last call to the view is postOperationDone.
//   3. The cancel flag is cleared only when a worker starts; stop, closing
//      and the teardown set it.
//   4. After closing() returns, nothing reaches the view's post functions,
//      from either thread; the teardown then joins the worker.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/launcher_log.h"
#include "app/operations.h"
#include "core/cancel.h"
#include "core/manifest.h"
#include "core/work_queue.h"
#include "platform/mutex.h"
#include "settings/settings.h"
#include "update/launcher_service.h"

// What the controller needs of a window.
class ControllerView {
public:
    // Any thread. Each only hands its value to the view's thread and returns
    // at once; the view shows it when its thread gets there, in the order
    // they were posted.
    virtual void postStatus(const std::wstring& text) = 0;
    virtual void postProgress(std::int32_t percent) = 0;  // 0..100
    virtual void postVersionInfo(const VersionInfo& info) = 0;
    // A newer launcher was started: the window closes (and calls closing()).
    virtual void postClose() = 0;
    // The worker's last word: the view calls onOperationDone on its thread.
    virtual void postOperationDone() = 0;

    // The view's thread only.
    // The player's choice in the server list: an index into the settings'
    // updateServers, -1 when none.
    virtual int chosenServer() const = 0;
    // Commands off while an operation runs, СТОП on; and back.
    virtual void setBusy(bool on) = 0;
    // The versions in the settings, as an operation left them.
    virtual void showLocalVersions() = 0;
    // The update question; true for Yes.
    virtual bool askUpdate(const std::wstring& question) = 0;
    // The game runs: true to look again (Retry), false to give up (Cancel).
    virtual bool askRetryWhileGameRuns(const std::wstring& text) = 0;
    // The game could not be started.
    virtual void showPlayFailure(const std::wstring& text) = 0;
    // Something the player must see before anything else happens; returns
    // once they have.
    virtual void showWarning(const std::wstring& text) = 0;

protected:
    ~ControllerView() = default;
};

// How the launcher replaces itself with a newer one (selfUpdate in
// Launcher.exe); called on the worker.
using LauncherReplacement =
    std::function<Outcome(LauncherService&, const UpdateServer&, const ServerManifest&, const CancelFlag*)>;


class Controller {
public:
    // Builds the engine over `settings`, whose status lines go to `log` and
    // then to the view; raises what LauncherService raises. The settings, the
    // log and the view outlive the controller.
    Controller(LauncherSettings& settings, LauncherLog& log, ControllerView& view, LauncherReplacement replaceLauncher,
               WorkQueue::ThreadStart threadStart = {});
    // The teardown: sets the cancel flag, stops all posting and joins the
    // worker.
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Window thread, all of them. A command that starts work does nothing
    // while busy; after closing() no command does anything.

    // The window's first command. `settingsNotice`, the line of a
    // launcher.ini that could not be read (empty when there is none), is
    // logged, shown in the status line and put before the player, who must
    // dismiss it before the start-up check begins: the check's own lines
    // follow within a second and would otherwise take its place unread.
    void startUp(const std::wstring& settingsNotice);
    // The start-up check on the chosen server: a newer launcher, else the
    // update question (asked once the check is over), else the guild icons.
    void checkVersion();
    // ОБНОВИТЬ, or Yes to the question: waits for the game to close, then
    // updates from the manifest cached for this server, or fetches it.
    void updateClient();
    // ПРОВЕРИТЬ: the guild icons and the repair run.
    void fullCheck();
    // ИГРАТЬ: starts the game; a failure is shown by the view, the status
    // line stays as it was.
    void playGame();
    // СТОП: while busy, asks the operation to stop and says so.
    void stop();
    // The window goes: the operation is told to stop and nothing more is
    // posted. The teardown (the destructor) joins the worker.
    void closing();
    // The view's answer to postOperationDone: joins the worker, becomes idle,
    // shows the local versions and asks the update question when the
    // start-up check found a newer client.
    void onOperationDone();
    // A server chosen in the list: made current and saved (a failed save is
    // shown, the choice holds), and the cached manifest forgotten. False when
    // refused: busy, or an index outside the list.
    bool chooseServer(int index);

    bool busy() const;

private:
    using Operation = std::function<OperationResult(FrontEnd&)>;

    // Window thread.
    UpdateServer selectedServer() const REQUIRES(windowThread_);
    bool ensureGameClosed() REQUIRES(windowThread_);
    void startWorker(Operation operation) REQUIRES(windowThread_);
    void joinWorker() REQUIRES(windowThread_);
    void setBusy(bool on) REQUIRES(windowThread_);
    // Any thread: to the view unless closing() has been called.
    void post(const std::function<void(ControllerView&)>& call) EXCLUDES(postLock_);
    // Any thread: every status line, the engine's and the controller's own,
    // goes to launcher.log (with Debug) and then to the view.
    void showStatus(const std::wstring& text) EXCLUDES(postLock_);

    // Worker.
    void workerMain(const Operation& operation);
    FrontEnd makeFrontEnd();

    LauncherSettings& settings_;  // the worker writes the versions while busy_; the window thread reads them when idle
    LauncherLog& log_;            // any thread (its own lock)
    ControllerView& view_;
    const LauncherReplacement replaceLauncher_;
    // The thread that made the controller: the busy state, the worker
    // handle and the cache are its own, without a lock.
    const platform::ThreadRole windowThread_;

    platform::Mutex postLock_;  // held around every post to the view (and its log line) and by closing()
    bool closed_ GUARDED_BY(postLock_) = false;

    // The engine; its sinks log the status line, then post it. Used by the
    // worker only (its session is one thread's at a time).
    LauncherService service_;

    CancelFlag cancel_{false};  // any thread
    bool busy_ GUARDED_BY(windowThread_) = false;
    bool closing_ GUARDED_BY(windowThread_) = false;
    // The operation under way, started by startWorker and claimed by
    // joinWorker, on the queue's one worker (`threadStart` starts it: a test
    // sees one that cannot start). The teardown stops the queue first.
    std::unique_ptr<WorkQueue> workers_;
    std::optional<WorkQueue::Ticket> running_ GUARDED_BY(windowThread_);

    // What the worker found for the window: written by the worker only,
    // reset before it starts and read after it is joined, by the window thread.
    struct Found {
        std::optional<ServerManifest> manifest;
        std::wstring manifestUrl;
        bool newerClient = false;  // the start-up check wants the update question asked
    } found_;

    // The last manifest a worker fetched, and its server's URL.
    std::optional<ServerManifest> cachedManifest_ GUARDED_BY(windowThread_);
    std::wstring cachedManifestUrl_ GUARDED_BY(windowThread_);
};
