#include "update/signed_release.h"

#include <exception>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/clock.h"
#include "update/launcher_service.h"
#include "update/mirror_failover.h"
#include "update/payload_fetch.h"

namespace {

// A mirror's release and its signature, held in memory (they are small),
// judged once both came from the same server. Says each server's failure in
// the log and keeps the last refusal: what a server that answered served.
class MirrorRelease : public FailoverVoice {
public:
    MirrorRelease(LauncherService& service, const CancelFlag* cancel)
        : service_(service), cancel_(cancel), text_(service.session, cancel, true) {}

    MirrorBody body() {
        return text_.body([this] { return accept(); });
    }

    void asking(const UpdateServer& server, const std::wstring& url, std::uint64_t) override {
        from_ = &server;
        service_.logLine(L"[RELEASE] server=" + serverLabel(server) + L" url=" + url);
    }
    void accepted(const Accepted&) override {
        service_.logLine(L"[RELEASE] client=" + decimal(release_->clientVersion) + L" launcher=" +
                         decimal(release_->launcherVersion) + L" files=" +
                         decimal(static_cast<std::uint64_t>(release_->files.size())) +
                         (release_->expires ? L" expires=" + fromUtf8(formatUtcTime(*release_->expires)) : L""));
    }
    void failed(const UpdateServer& server, const UpdateServer*, const std::exception& error, FailedAt) override {
        service_.logLine(L"ERROR stage=release server=" + serverLabel(server) + L" reason=" +
                         errorTextToWide(error.what()));
        // A server that answered without the file has no release; one that
        // asked to be left alone has not said yet.
        const std::shared_ptr<const ErrorDetail> detail = errorDetailOf(error);
        if (detail && detail->kind == ErrorKind::HttpStatus && detail->httpStatus != 503 && detail->httpStatus != 429)
            refusal = kReleaseUnsignedText;
        if (refusalNow_) refusal = *refusalNow_;
        refusalNow_.reset();
    }

    std::shared_ptr<const SignedRelease> release() const { return release_; }
    const UpdateServer& server() const { return server_; }
    std::optional<std::wstring> refusal;  // the last server's that answered

private:
    // The signature from the same server, then the verdict.
    Accepted accept() {
        refusalNow_.reset();
        Bytes signature;
        std::uint32_t status = 0;
        try {
            signature =
                getMirrorFile(service_.session, from_->baseUrl, kReleaseSignatureName, cancel_, nullptr, true, &status);
        } catch (const std::exception& e) {
            if (isStop(e)) throw;
            // An answer without the file is a mirror that has no release.
            if (status != 0) refusalNow_ = kReleaseUnsignedText;
            throw;
        }
        auto release = std::make_shared<SignedRelease>();
        ReleaseVerdict verdict = ReleaseVerdict::Unsigned;
        try {
            verdict = verifyRelease(text_.bytes, signature, service_.keys, platform::unixTimeSeconds(), *release);
        } catch (const std::exception& e) {
            refuse(kReleaseUnsignedText, e.what());
        }
        switch (verdict) {
            case ReleaseVerdict::Unsigned: refuse(kReleaseUnsignedText, "the release is signed by no built-in key");
            case ReleaseVerdict::Expired: refuse(kReleaseExpiredText, "the release has expired");
            case ReleaseVerdict::Trusted: break;
        }
        if (release->clientVersion < service_.settings.Version)
            refuse(kReleaseRollbackText, "the release offers client version " + std::to_string(release->clientVersion) +
                                             ", below the installed " + std::to_string(service_.settings.Version));
        release_ = std::move(release);
        server_ = *from_;
        return {L"raw", text_.bytes.size(), {}};
    }

    [[noreturn]] void refuse(const wchar_t* shown, const std::string& why) {
        refusalNow_ = shown;
        throwRefused(why);
    }

    LauncherService& service_;
    const CancelFlag* cancel_;
    HeldFile text_;
    const UpdateServer* from_ = nullptr;  // the server asked last
    std::shared_ptr<const SignedRelease> release_;
    UpdateServer server_;  // the one that served it
    std::optional<std::wstring> refusalNow_;  // the refusal the failure being raised carries
};

}  // namespace

TrustedRelease fetchTrustedRelease(LauncherService& service, const UpdateServer& selected, const CancelFlag* cancel) {
    MirrorRelease mirror(service, cancel);
    MirrorBody body = mirror.body();
    const MirrorFile file{[](const UpdateServer& server) { return joinUrl(server.baseUrl, kReleaseFileName); },
                          kReleaseFileName};
    try {
        fetchFromMirrors(service, serverCandidates(service.settings, selected), file, mirror, cancel, body);
    } catch (const std::exception& e) {
        if (isStop(e) || !mirror.refusal) throw;
        service.status(L"Ошибка: " + *mirror.refusal);
        throw LauncherError(toUtf8(*mirror.refusal));
    }
    return TrustedRelease{mirror.release(), mirror.server()};
}

bool releaseStillValid(const SignedRelease& release) {
    return !release.expires || *release.expires >= platform::unixTimeSeconds();
}
