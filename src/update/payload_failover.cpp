/*
 * Fetches one listed file by handing the shared mirror loop the candidate servers, a way to build
 * the file's URL on each, and a voice that turns the loop's callbacks into log and status lines.
 * The record's head is logged before the loop starts, so the attempts' lines follow it. The loop's
 * result and exceptions pass through unchanged.
 */
#include "update/payload_failover.h"

#include "core/text.h"
#include "core/url.h"
#include "core/virtual_path.h"
#include "update/payload_fetch.h"

namespace {

// A listed file's attempts in its log record and on the status line.
class PayloadVoice : public FailoverVoice {
public:
    PayloadVoice(const LauncherService& service, const ListEntry& entry) : service_(service), entry_(entry) {}

    void asking(const UpdateServer& server, const std::wstring& url, std::uint64_t attempt) override {
        const std::wstring label = serverLabel(server);
        service_.status(L"Скачивается: " + entry_.path + L"  [" + label + L"]");
        service_.logLine(L"attempt=" + decimal(attempt));
        service_.logLine(L"server=" + label);
        service_.logLine(L"payload_url=" + url);
    }

    // `have` counts the whole kept body, so after a continued download payload_size can exceed
    // what this exchange brought.
    void arrived(const HttpExchange& exchange, std::uint64_t have) override {
        service_.logLine(L"http_status=" + decimal(exchange.status));
        service_.logLine(L"payload_size=" + decimal(have));
    }

    void accepted(const Accepted& payload) override {
        service_.logLine(L"compression=" + payload.compression);
        service_.logLine(L"decoded_size=" + decimal(payload.size));
        service_.logLine(L"actual_md5=" + payload.md5);
        service_.logLine(L"md5=OK");
    }

    void failed(const UpdateServer& server, const UpdateServer* next, const std::exception& error,
                FailedAt at) override {
        const std::wstring label = serverLabel(server);
        // Only validation has a stage of its own: a server left for slowness is logged as a
        // download error, and the status line below tells the two apart.
        service_.logLine(std::wstring(L"ERROR stage=") +
                         (at == FailedAt::Validation ? L"payload-validation" : L"download") +
                         L" virtual=" + entry_.path + L" server=" + label + L" reason=" +
                         errorTextToWide(error.what()));
        // With no server left there is no switch to announce; the log line is already written, and
        // the loop raises the failure.
        if (next == nullptr) return;
        switch (at) {
            case FailedAt::Download:
                service_.status(L"Сервер " + label + L" не отдал " + entry_.path + L" — переключаюсь на " +
                                serverLabel(*next));
                break;
            case FailedAt::Slow:
                service_.status(L"Сервер " + label + L" слишком медленно отдаёт " + entry_.path +
                                L" — переключаюсь на " + serverLabel(*next));
                break;
            case FailedAt::Validation:
                service_.status(L"Payload " + entry_.path + L" с сервера " + label +
                                L" не прошёл проверку — переключаюсь на " + serverLabel(*next));
                break;
        }
    }

private:
    // References only: both objects must outlive the voice, which fetchWithFailover keeps as a
    // local.
    const LauncherService& service_;
    const ListEntry& entry_;
};

}  // namespace

bool fetchWithFailover(LauncherService& service, const UpdateServer& selected, const ListEntry& entry,
                       const std::wstring& tag, std::int32_t version, const CancelFlag* cancel, MirrorBody& source) {
    const std::wstring relative = L"element/" + toServerPath(entry.path);
    service.logLine(L"[" + tag + L"]");
    service.logLine(L"version=" + decimal(version));
    service.logLine(L"virtual=" + entry.path);
    service.logLine(L"relative_url=" + relative);
    service.logLine(L"expected_md5=" + entry.md5);
    // The lambda holds `relative` by reference, so `file` must not be used after this function
    // returns.
    const MirrorFile file{[&relative](const UpdateServer& server) { return joinUrl(server.baseUrl, relative); },
                          entry.path};
    PayloadVoice voice(service, entry);
    // The selected server comes first; the configured others follow only when it is itself among
    // them, otherwise it is the sole candidate.
    return fetchFromMirrors(service, serverCandidates(service.settings, selected), file, voice, cancel, source);
}
