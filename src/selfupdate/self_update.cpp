/*
 * Replaces the launcher's own program file up to the point where another process has to take over.
 * selfUpdate wraps runSelfUpdate, which compares versions, checks the manifest's fields, downloads
 * the file through the mirror failover, stores it and starts the updater. During the download
 * NewLauncher is both the check on the received bytes and the listener that words each server's
 * failure. It shares one HeldFile with the download, and the bytes are moved out of it only after
 * they were accepted.
 */
#include "selfupdate/self_update.h"

#include <exception>
#include <optional>
#include <vector>

#include "core/atomic_file.h"
#include "core/little_endian.h"
#include "core/md5.h"
#include "core/text.h"
#include "platform/files.h"
#include "core/http.h"
#include "core/release.h"
#include "update/mirror_failover.h"
#include "update/payload_fetch.h"

namespace {

constexpr std::size_t kDosHeaderSize = 64;
// The four bytes read here end exactly at 64, so the size check against kDosHeaderSize covers the
// read.
constexpr std::size_t kPeOffsetField = 60;
// Signature (4), machine (2), then the rest of the file header up to the
// optional header's magic at +24 and its two bytes.
constexpr std::size_t kPeHeaderNeeded = 26;
constexpr std::uint16_t kMachineX64 = 0x8664;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;

// Capitals only: a lower-case hex digit makes the whole text invalid, as does any length other
// than 32.
bool isDigestText(const std::wstring& md5) {
    if (md5.size() != 32) return false;
    for (const wchar_t c : md5)
        if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return false;
    return true;
}

bool isAbsoluteUrl(const std::wstring& file) { return file.starts_with(L"http://") || file.starts_with(L"https://"); }

// The manifest's server first; for a file below the servers' base URLs the
// same failover as every listed file.
std::vector<UpdateServer> candidateServers(const UpdateServer& server, const ServerManifest& manifest,
                                           const LauncherSettings& settings) {
    if (isAbsoluteUrl(manifest.launcherFile)) return {server};
    return serverCandidates(settings, server);
}

// The new launcher's checks once it came (against the manifest's MD5 and
// the headers of an x64 executable), and each server's failure on the status
// line.
class NewLauncher : public FailoverVoice {
public:
    NewLauncher(const LauncherService& run, const ServerManifest& manifest, HeldFile& held)
        : run_(run), manifest_(manifest), held_(held) {}

    // Needs asking to have run first, because the refusals name the server through `from_`. The
    // MD5 ties the bytes to the manifest; the header check then makes sure that what the manifest
    // named can run as an x64 program.
    Accepted accept() {
        const Md5Digest digest = LegacyFormat::md5Hex(held_.bytes);
        if (!sameMd5(digest, manifest_.launcherMd5))
            refuse(L"MD5 Launcher.exe не совпал на " + from_->baseUrl + L" (ожидалось " + manifest_.launcherMd5 +
                   L", получено " + digest + L")");
        std::wstring reason;
        if (!validateLauncherImage(held_.bytes, &reason))
            refuse(L"Неправильный Launcher.exe с " + from_->baseUrl + L": " + reason);
        return {L"raw", held_.bytes.size(), digest};
    }

    // Keeps a pointer, not a copy. runSelfUpdate passes the candidate list as a temporary, so the
    // pointer must not be used after fetchFromMirrors has returned.
    void asking(const UpdateServer& server, const std::wstring&, std::uint64_t) override { from_ = &server; }
    void failed(const UpdateServer& server, const UpdateServer*, const std::exception& error, FailedAt) override {
        // Its own checks say the whole sentence; anything else, the download
        // or the release's check, is said with the server it came from.
        lastFailure = ownRefusal_ ? errorTextToWide(error.what())
                                  : L"Не удалось получить Launcher.exe с " + server.baseUrl + L": " +
                                        errorTextToWide(error.what());
        // Cleared for the next server. If the first one's MD5 differs, its text is used as it
        // stands; if the second then fails to answer, that error must get the sentence naming the
        // server.
        ownRefusal_ = false;
        run_.status(L"[SELFUPDATE] " + lastFailure);
    }

    // Holds the last failing server's text and stays empty while none has failed, which
    // runSelfUpdate uses to tell that no server was reached.
    std::wstring lastFailure;

private:
    [[noreturn]] void refuse(const std::wstring& text) {
        ownRefusal_ = true;
        throwRefused(toUtf8(text));
    }

    const LauncherService& run_;
    const ServerManifest& manifest_;
    HeldFile& held_;
    const UpdateServer* from_ = nullptr;  // the server asked last
    bool ownRefusal_ = false;
};

Outcome runSelfUpdate(LauncherService& service, const UpdateServer& server, const ServerManifest& manifest,
                   const CancelFlag* cancel, const UpdaterStarter& startUpdaterProcess) {
    LauncherSettings& settings = service.settings;
    // An equal version counts as nothing offered: with LauncherVer 12, a manifest with 12 ends
    // here without a status line and one with 13 goes on.
    if (manifest.launcherVersion <= settings.LauncherVer) return Outcome::failed({});
    if (manifest.launcherFile.empty()) {
        const Outcome failed = Outcome::failed(L"на сервере не указан LauncherFile");
        service.status(L"Самообновление невозможно: " + failed.error);
        return failed;
    }
    // Checked before the download, so a manifest without a usable MD5 costs no transfer.
    if (!isDigestText(manifest.launcherMd5)) {
        const Outcome failed = Outcome::failed(manifest.launcherMd5.empty()
                                ? L"на сервере не указан LauncherMD5"
                                : L"на сервере указан неверный LauncherMD5 (нужны 32 шестнадцатеричных знака)");
        service.status(L"Самообновление невозможно: " + failed.error);
        return failed;
    }
    service.status(L"Доступна новая версия лаунчера: " + decimal(settings.LauncherVer) + L" -> " +
                   decimal(manifest.launcherVersion));
    service.status(L"Загружаю новый Launcher.exe...");

    // With release keys the new launcher must be the file the release signed.
    const LauncherService signedRun(service, manifest.release);
    const SignedRelease* release = signedRun.mirrorRelease();
    // `fetched` refers to the object inside `held`, so `held` is declared first and destroyed
    // last. Both are filled inside the try, and `fetched` is still empty if the path is refused.
    std::optional<HeldFile> held;
    std::optional<NewLauncher> fetched;
    try {
        // An unsafe path is refused before any request; an absolute URL, which
        // no release lists, is refused by a build with keys.
        const std::optional<std::wstring> path = launcherFilePath(manifest.launcherFile);
        held.emplace(signedRun.session, cancel, true, release, path.value_or(manifest.launcherFile));
        fetched.emplace(signedRun, manifest, *held);
        const MirrorFile file{
            [&manifest](const UpdateServer& from) { return launcherFileUrl(from.baseUrl, manifest.launcherFile); },
            L"Launcher.exe"};
        MirrorBody body = held->body([&] { return fetched->accept(); });
        fetchFromMirrors(signedRun, candidateServers(server, manifest, settings), file, *fetched, cancel, body);
    } catch (const std::exception& e) {
        // A stop also arrives as an exception and is sorted out first, so it is not reported as a
        // failed download.
        if (isStop(e)) return Outcome::cancelled();
        std::wstring reason = fetched ? fetched->lastFailure : std::wstring();
        if (reason.empty()) {
            // Refused before any server was asked (an unsafe path).
            reason = L"Не удалось получить Launcher.exe с " + server.baseUrl + L": " + errorTextToWide(e.what());
            service.status(L"[SELFUPDATE] " + reason);
        }
        const Outcome failed = Outcome::failed(reason);
        service.status(L"[SELFUPDATE] Самообновление пропущено: " + failed.error);
        return failed;
    }
    // The last look at the flag: from here the file is written and the updater started without
    // asking again.
    if (isCancelled(cancel)) return Outcome::cancelled();
    const Bytes accepted = std::move(held->bytes);

    const std::wstring newFile = platform::widePath(platform::Path(settings.baseDir) / platform::Path(L"Launcher.update.exe"));
    if (!writeAtomicFile(newFile, accepted)) {
        const Outcome failed = Outcome::failed(L"не удалось записать Launcher.update.exe");
        service.status(L"Самообновление остановлено: " + failed.error);
        return failed;
    }
    std::wstring reason;
    // After a successful startUpdater the new process waits for this one to end and gives up after
    // 45 seconds, so the caller has to close the launcher promptly. An empty reason gets a general
    // text.
    if (!startUpdaterProcess(newFile, manifest.launcherVersion, reason)) {
        const Outcome failed = Outcome::failed(reason.empty() ? L"не удалось запустить updater" : reason);
        service.status(L"Самообновление остановлено: " + failed.error);
        return failed;
    }
    service.status(L"Новая версия лаунчера загружена. Перезапускаю Launcher.exe...");
    return {};
}

}  // namespace

bool validateLauncherImage(const Bytes& image, std::wstring* reason) {
    const auto refuse = [reason](const wchar_t* text) {
        if (reason != nullptr) *reason = text;
        return false;
    };
    if (image.size() < kDosHeaderSize) return refuse(L"Файл обновления слишком маленький");
    // Read as signed, so an offset of 0x80000000 or more turns negative and is refused together
    // with zero.
    const auto peOffset = static_cast<std::int32_t>(readLe32(image, kPeOffsetField));
    if (image[0] != 'M' || image[1] != 'Z' || peOffset <= 0) return refuse(L"Файл обновления не является Windows EXE");
    const auto pe = static_cast<std::size_t>(peOffset);
    // The first comparison keeps the subtraction from wrapping below zero, and subtracting avoids
    // an overflow that adding to the offset could cause. In a file of 1000 bytes an offset of 974
    // leaves 26 and passes; 975 leaves 25 and is refused.
    if (pe >= image.size() || image.size() - pe < kPeHeaderNeeded)
        return refuse(L"Повреждён PE-заголовок файла обновления");
    if (image[pe] != 'P' || image[pe + 1] != 'E' || image[pe + 2] != 0 || image[pe + 3] != 0)
        return refuse(L"Неверная PE-сигнатура файла обновления");
    // With the signature at 128, the machine is read at 132 and the magic at 152 and 153, the last
    // of the 26 bytes checked for above.
    if (readLe16(image, pe + 4) != kMachineX64) return refuse(L"Обновление лаунчера должно быть x64");
    if (readLe16(image, pe + 24) != kMagicPe32Plus) return refuse(L"Обновление лаунчера не является 64-битным PE32+");
    return true;
}

// Turns exceptions from outside the download step, such as those startUpdater can raise over the
// new file's path, into a failed Outcome. `failure` stays empty for something that is not a
// std::exception.
Outcome selfUpdate(LauncherService& service, const UpdateServer& server, const ServerManifest& manifest,
                   const CancelFlag* cancel, const UpdaterStarter& startUpdaterProcess) {
    std::wstring failure;
    try {
        return runSelfUpdate(service, server, manifest, cancel, startUpdaterProcess);
    } catch (const std::exception& e) {
        failure = errorTextToWide(e.what());
    } catch (...) {
    }
    const Outcome failed = Outcome::failed(L"самообновление: " + (failure.empty() ? std::wstring(L"неизвестная ошибка") : failure));
    service.status(L"Ошибка " + failed.error);
    return failed;
}
