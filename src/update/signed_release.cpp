#include "update/signed_release.h"

#include <exception>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/clock.h"
#include "update/launcher_service.h"
#include "update/payload_fetch.h"

namespace {

// How one server's release failed: a refusal names what it served, a
// transport failure says nothing about the release.
struct Attempt {
    std::optional<std::wstring> refusal;
    std::string error;
    std::exception_ptr failure;  // a failed download, as it was raised
};

std::optional<TrustedRelease> tryServer(LauncherService& service, const UpdateServer& server,
                                        const CancelFlag* cancel, Attempt& attempt) {
    Bytes text, signature;
    std::uint32_t status = 0;
    try {
        text = getMirrorFile(service.session, server.baseUrl, kReleaseFileName, cancel, nullptr, true, &status);
        status = 0;
        signature =
            getMirrorFile(service.session, server.baseUrl, kReleaseSignatureName, cancel, nullptr, true, &status);
    } catch (const std::exception& e) {
        if (isStop(e)) throw;
        attempt.error = e.what();
        attempt.failure = std::current_exception();
        // An answer without the file is a mirror that has no release.
        if (status != 0) attempt.refusal = kReleaseUnsignedText;
        return std::nullopt;
    }
    auto release = std::make_shared<SignedRelease>();
    ReleaseVerdict verdict = ReleaseVerdict::Unsigned;
    try {
        verdict = verifyRelease(text, signature, service.keys, platform::unixTimeSeconds(), *release);
    } catch (const std::exception& e) {
        attempt.error = e.what();
        attempt.refusal = kReleaseUnsignedText;
        return std::nullopt;
    }
    switch (verdict) {
        case ReleaseVerdict::Unsigned:
            attempt.error = "the release is signed by no built-in key";
            attempt.refusal = kReleaseUnsignedText;
            return std::nullopt;
        case ReleaseVerdict::Expired:
            attempt.error = "the release has expired";
            attempt.refusal = kReleaseExpiredText;
            return std::nullopt;
        case ReleaseVerdict::Trusted: break;
    }
    if (release->clientVersion < service.settings.Version) {
        attempt.error = "the release offers client version " + std::to_string(release->clientVersion) +
                        ", below the installed " + std::to_string(service.settings.Version);
        attempt.refusal = kReleaseRollbackText;
        return std::nullopt;
    }
    return TrustedRelease{std::move(release), server};
}

}  // namespace

TrustedRelease fetchTrustedRelease(LauncherService& service, const UpdateServer& selected, const CancelFlag* cancel) {
    std::optional<std::wstring> refusal;
    std::exception_ptr failure;
    for (const UpdateServer& server : serverCandidates(service.settings, selected)) {
        throwIfCancelled(cancel);
        service.logLine(L"[RELEASE] server=" + serverLabel(server) + L" url=" + joinUrl(server.baseUrl, kReleaseFileName));
        Attempt attempt;
        if (std::optional<TrustedRelease> trusted = tryServer(service, server, cancel, attempt)) {
            const SignedRelease& release = *trusted->release;
            service.logLine(L"[RELEASE] client=" + decimal(release.clientVersion) + L" launcher=" +
                            decimal(release.launcherVersion) + L" files=" +
                            decimal(static_cast<std::uint64_t>(release.files.size())) +
                            (release.expires ? L" expires=" + fromUtf8(formatUtcTime(*release.expires)) : L""));
            return std::move(*trusted);
        }
        service.logLine(L"ERROR stage=release server=" + serverLabel(server) + L" reason=" +
                        errorTextToWide(attempt.error.c_str()));
        failure = attempt.failure;
        if (attempt.refusal) refusal = attempt.refusal;
    }
    if (!refusal) {
        if (failure) std::rethrow_exception(failure);
        throw LauncherError("all patch servers failed");
    }
    service.status(L"Ошибка: " + *refusal);
    throw LauncherError(toUtf8(*refusal));
}

bool releaseStillValid(const SignedRelease& release) {
    return !release.expires || *release.expires >= platform::unixTimeSeconds();
}
