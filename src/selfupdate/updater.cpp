/*
 * Swaps the launcher's program file with the help of a second process. startUpdater runs in the
 * launcher: it copies the launcher's own executable to the temporary folder and starts the copy
 * with the process id, the paths and the new version. runUpdaterMode is the copy's side: it waits
 * for the old launcher to end, moves the new file over it, records the version in the settings and
 * starts the launcher again. Its failures go to a log beside the launcher and to a message box,
 * since by then no launcher window is there to show them.
 */
#include "selfupdate/updater.h"

#include <exception>

#include "settings/settings.h"
#include "core/text.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/process.h"

namespace {

std::wstring folderOf(const std::wstring& path) { return platform::widePath(platform::Path(path).parent_path()); }

std::wstring inFolder(const std::wstring& folder, const wchar_t* name) {
    return platform::widePath(platform::Path(folder) / platform::Path(name));
}

// The codes of a file someone still holds: the ending launcher, a virus
// scanner, a mapped image.
bool isInUse(std::uint32_t code) {
    // Only these codes are worth another attempt in replaceLauncherFile. Access denied can also
    // mean missing rights, which waiting does not cure; the attempts then run out and the code is
    // reported.
    return code == platform::kErrorAccessDenied || code == platform::kErrorSharingViolation ||
           code == platform::kErrorLockViolation || code == platform::kErrorUserMappedFile;
}

// The log line names the wait in seconds.
static_assert(kUpdaterWaitMs == 45000, "the time-out line says 45 seconds");

const wchar_t kBoxCaption[] = L"Vornela PW";
const wchar_t kErrorBoxCaption[] = L"Vornela PW — обновление лаунчера";

}  // namespace

// Quotes one argument so that the usual Windows command-line parsing gives back the same text.
// Backslashes are counted and held until the next character shows whether they stand before a
// quote; elsewhere they are written unchanged. Empty text becomes a pair of quotes, so the
// argument keeps its place.
std::wstring quoteArgument(std::wstring_view text) {
    std::wstring out(1, L'"');
    std::size_t backslashes = 0;
    for (const wchar_t c : text) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote each backslash is doubled and one more escapes the quote: one backslash
        // and a quote come out as three backslashes and a quote.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote follows, so trailing backslashes are doubled or they would escape it. A
    // folder path ending in one backslash gets two there, while those inside the path stay single.
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// The executable is quoted here and becomes the first argument. `arguments` is appended as it is,
// so callers must quote its parts themselves.
bool startProcess(const std::wstring& executable, const std::wstring& arguments, const std::wstring& workingDir,
                  unsigned flags) {
    std::wstring commandLine = quoteArgument(executable);
    if (!arguments.empty()) commandLine += L" " + arguments;
    return platform::startCommandLine(executable, commandLine, workingDir, flags);
}

// Only makes a name; the process id and the clock keep the copies of different launchers and of
// repeated attempts apart. Empty when there is no temporary folder.
std::wstring temporaryUpdaterPath() {
    const std::wstring folder = platform::temporaryFolder();
    if (folder.empty()) return {};
    const std::wstring name = L"VornelaLauncherUpdater_" + decimal(platform::currentProcessId()) + L"_" +
                              decimal(platform::monotonicMs()) + L".exe";
    return inFolder(folder, name.c_str());
}

std::wstring selfUpdateLogLine(const platform::LocalTime& t, const std::wstring& text) {
    return L"[" + decimal(t.year) + L"-" + decimal(t.month) + L"-" + decimal(t.day) + L" " + decimal(t.hour) + L":" +
           decimal(t.minute) + L"] " + text + L"\r\n";
}

// Opens and closes the file for each line. A log that cannot be opened is passed over, so that
// logging never decides how the update ends.
void appendSelfUpdateLog(const std::wstring& launcherPath, const std::wstring& text) {
    platform::File log = platform::openFile(
        inFolder(folderOf(launcherPath), L"launcher-selfupdate.log"),
        {platform::FileAccess::Append, platform::kShareRead | platform::kShareWrite, platform::FileCreate::OpenAlways});
    if (!log.isOpen()) return;
    const std::string line = toUtf8(selfUpdateLogLine(platform::localTime(), text));
    platform::writeAll(log, line.data(), line.size());
}

bool startUpdater(const std::wstring& newFile, std::int32_t version, std::wstring& reason) {
    const std::wstring launcher = platform::currentExecutablePath();
    if (launcher.empty()) {
        reason = L"Не удалось определить путь текущего Launcher.exe";
        return false;
    }
    if (platform::pathKindOrThrow(newFile, "exists") == platform::PathKind::Missing) {
        reason = L"Файл обновления лаунчера не найден";
        return false;
    }
    const std::wstring updater = temporaryUpdaterPath();
    if (updater.empty()) {
        reason = L"Не удалось получить временную папку Windows";
        return false;
    }
    // The updater has to run from another file: Windows does not let a running program's file be
    // overwritten, so a process started from Launcher.exe would block its own replacement.
    if (!platform::copyFileNew(launcher, updater)) {
        reason = win32ErrorText(L"Не удалось создать временный updater");
        return false;
    }
    const std::wstring folder = folderOf(launcher);
    // The values follow the order of runUpdaterMode's parameters: process id, launcher, new file,
    // settings file, version. The paths are quoted because they may hold spaces.
    const std::wstring arguments = L"--self-update " + decimal(platform::currentProcessId()) + L" " +
                                   quoteArgument(launcher) + L" " + quoteArgument(newFile) + L" " +
                                   quoteArgument(inFolder(folder, L"launcher.ini")) + L" " + decimal(version);
    if (!startProcess(updater, arguments, folder, platform::kStartNoWindow)) {
        // The error text is made before the copy is deleted, because the deletion may change the
        // system's last error.
        reason = win32ErrorText(L"Не удалось запустить updater");
        platform::deleteFile(updater);
        return false;
    }
    return true;
}

// Tries again only while the target is in use; any other error ends it at once. It pauses between
// attempts but not after the last, so n attempts make n - 1 pauses. On success `source` no longer
// exists, as it was moved and not copied.
bool replaceLauncherFile(const std::wstring& source, const std::wstring& target, std::wstring& reason) {
    std::uint32_t code = 0;
    for (int attempt = 1; attempt <= kReplaceAttempts; ++attempt) {
        if (platform::moveReplace(source, target)) return true;
        // Fetched right after the failed move, before another system call can change it.
        code = platform::lastError();
        if (!isInUse(code)) {
            reason = platform::withWin32Code(L"Не удалось заменить Launcher.exe", code);
            return false;
        }
        if (attempt < kReplaceAttempts) platform::sleepMs(kReplacePauseMs);
    }
    reason = platform::withWin32Code(L"Launcher.exe всё ещё занят", code);
    return false;
}

namespace {

// Waits for the launcher that started this updater to end. False with the
// reason (for the log and the player) when it did not.
bool waitForOldLauncher(std::uint32_t launcherPid, std::wstring& reason) {
    switch (platform::waitForProcess(launcherPid, kUpdaterWaitMs)) {
        case platform::ProcessWait::Ended:
            return true;
        case platform::ProcessWait::NotOpened:
            // Already gone; give the system a moment to let go of its file.
            platform::sleepMs(kUpdaterGonePauseMs);
            return true;
        case platform::ProcessWait::TimedOut:
            reason = L"Основной процесс не завершился за 45 секунд";
            return false;
        case platform::ProcessWait::Failed:
            break;
    }
    reason = win32ErrorText(L"Ошибка ожидания завершения лаунчера");
    return false;
}

}  // namespace

int runUpdaterMode(std::uint32_t launcherPid, const std::wstring& launcherPath, const std::wstring& newFile,
                   const std::wstring& settingsPath, std::int32_t version) {
    // This copy cannot delete its own running file. A way out that starts
    // the launcher passes it --cleanup-updater, and it deletes the copy once
    // this process has ended; every way out also asks for the deletion at
    // the next restart, the last resort (it usually needs administrator
    // rights).
    const std::wstring self = platform::currentExecutablePath();
    const std::wstring cleanup = L"--cleanup-updater " + quoteArgument(self);
    std::wstring reason;
    if (!waitForOldLauncher(launcherPid, reason)) {
        appendSelfUpdateLog(launcherPath, reason);
        // It still runs, so no launcher is started; without a word the
        // player would see the launcher close and nothing come back.
        platform::deleteAtRestart(self);
        platform::showMessageBox(L"Не удалось обновить лаунчер: предыдущая версия не закрылась.\n\n" + reason +
                                     L"\n\nЗапустите Launcher.exe ещё раз.",
                                 kErrorBoxCaption, platform::MessageIcon::Error);
        return kUpdaterOldRunning;
    }

    const std::wstring folder = folderOf(launcherPath);
    if (!replaceLauncherFile(newFile, launcherPath, reason)) {
        appendSelfUpdateLog(launcherPath, reason);
        platform::showMessageBox(L"Не удалось завершить самообновление лаунчера.\n\n" + reason +
                                     L"\n\nФайл обновления оставлен рядом с Launcher.exe.\n"
                                     L"Будет запущена предыдущая версия лаунчера.",
                                 kErrorBoxCaption, platform::MessageIcon::Error);
        // The old launcher is still older than the server's, so it is told to skip the self-update
        // once; otherwise it could go straight back into the same failing replacement.
        startProcess(launcherPath, cleanup + L" --skip-self-update-once", folder, platform::kStartNormal);
        platform::deleteAtRestart(self);
        return kUpdaterReplaceFailed;
    }

    bool recorded = true;
    // The file is loaded first so that only LauncherVer changes and the other settings are kept.
    // The launcher is already replaced at this point, so a failure to load or save is reported and
    // the run goes on to start it.
    try {
        SettingsNotice notice;
        LauncherSettings settings = loadSettings(folderOf(settingsPath), SettingsLoad::WriteBack, &notice);
        if (!notice.line.empty()) appendSelfUpdateLog(launcherPath, notice.line);
        settings.LauncherVer = version;
        saveSettings(settings);
    } catch (...) {
        recorded = false;
        appendSelfUpdateLog(launcherPath, L"Launcher.exe заменён, но не удалось сохранить LauncherVer в launcher.ini");
        platform::showMessageBox(L"Launcher.exe обновлён, но не удалось сохранить LauncherVer в launcher.ini.",
                                 kBoxCaption, platform::MessageIcon::Warning);
    }

    // Without the recorded version the new launcher would think itself old
    // and update itself again at once.
    std::wstring arguments = cleanup;
    if (!recorded) arguments += L" --skip-self-update-once";
    if (startProcess(launcherPath, arguments, folder, platform::kStartNormal)) {
        platform::deleteAtRestart(self);
        return kUpdaterDone;
    }
    // The error text is made as an argument, before the log's own file calls can change the last
    // error.
    appendSelfUpdateLog(launcherPath, win32ErrorText(L"Новая версия не запустилась"));
    platform::showMessageBox(L"Лаунчер обновлён, но автоматически запустить новую версию не удалось.\n"
                             L"Запустите Launcher.exe вручную.",
                             kBoxCaption, platform::MessageIcon::Warning);
    // No launcher was started to clean up the copy, so deletion at the restart is the only one
    // left here.
    platform::deleteAtRestart(self);
    return kUpdaterNotStarted;
}
