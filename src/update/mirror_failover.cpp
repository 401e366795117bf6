#include "update/mirror_failover.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "core/release.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/clock.h"
#include "update/mirror_health.h"
#include "update/payload_fetch.h"

namespace {

// A server that keeps cutting the same body is left after this many
// continuations, each of which brought new bytes.
constexpr unsigned kMaxResumes = 256;
// Rounds over the servers that were overloaded before a file gives up.
constexpr unsigned kOverloadRounds = 6;

// A body the connection ended early; a slow server is failed over, not
// asked again, and one that answers a range from elsewhere cannot continue.
bool isCut(ErrorKind kind) {
    return kind == ErrorKind::Cut || kind == ErrorKind::TimedOut || kind == ErrorKind::Connection;
}

enum class Ending { Accepted, Failed, Overloaded, Slow, CannotStore };

class Failover {
public:
    Failover(const LauncherService& service, const MirrorFile& file, FailoverVoice& voice, const CancelFlag* cancel,
             MirrorBody& source)
        : service_(service),
          file_(file),
          voice_(voice),
          cancel_(cancel),
          source_(source),
          health_(service.health ? service.health : std::make_shared<MirrorHealth>()) {}

    // The selected server, then the others; a server that did not answer
    // earlier in the operation, or is overloaded, after them; the fastest of
    // those left for slowness after a round that found none faster. Raises
    // the last failure when no server gave a valid payload.
    bool run(const std::vector<UpdateServer>& candidates) {
        resumable_ = source_.have() > 0;
        // With nowhere else to go a slow server is simply waited for.
        leaveSlow_ = candidates.size() > 1;
        std::vector<std::size_t> round(candidates.size());
        for (std::size_t k = 0; k < round.size(); ++k) round[k] = k;
        for (unsigned pass = 0;; ++pass) {
            const std::vector<std::size_t> order = inOrderOfHealth(candidates, round);
            std::vector<std::size_t> overloaded;
            std::vector<std::pair<std::uint64_t, std::size_t>> slow;  // its speed, the server
            for (std::size_t n = 0; n < order.size(); ++n) {
                const UpdateServer& server = candidates[order[n]];
                const UpdateServer* next = n + 1 < order.size() ? &candidates[order[n + 1]] : nullptr;
                switch (tryServer(server, next)) {
                    case Ending::Accepted: return true;
                    case Ending::CannotStore: return false;
                    case Ending::Overloaded: overloaded.push_back(order[n]); break;
                    case Ending::Slow: slow.emplace_back(slowRate_, order[n]); break;
                    case Ending::Failed: break;
                }
            }
            if (!slow.empty()) {
                // Slow is a reason to change servers, never to fail: the
                // fastest seen goes on with what came, however slowly.
                std::stable_sort(slow.begin(), slow.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
                leaveSlow_ = false;
                round.clear();
                for (const auto& each : slow) round.push_back(each.second);
                round.insert(round.end(), overloaded.begin(), overloaded.end());
                const std::wstring label = serverLabel(candidates[slow.front().second]);
                service_.logLine(L"slow everywhere server=" + label + L" from=" + decimal(source_.have()) +
                                 L" bytes_per_second=" + decimal(slow.front().first));
                service_.status(L"Все серверы медленно отдают " + file_.shown + L" — продолжаю с " + label);
                continue;
            }
            if (overloaded.empty() || pass + 1 >= kOverloadRounds) {
                // The last server's own error, with what it concerned.
                if (failure_) std::rethrow_exception(failure_);
                throw LauncherError("all patch servers failed");
            }
            round = std::move(overloaded);
        }
    }

private:
    std::vector<std::size_t> inOrderOfHealth(const std::vector<UpdateServer>& candidates,
                                             const std::vector<std::size_t>& round) {
        std::vector<std::size_t> healthy, busy, dead;
        for (const std::size_t k : round) {
            if (health_->unreachable(candidates[k]))
                dead.push_back(k);
            else if (health_->busyUntil(candidates[k]))
                busy.push_back(k);
            else
                healthy.push_back(k);
        }
        // Passed over while another server is left: each says why, once.
        const bool others = !healthy.empty();
        for (const std::size_t k : busy) {
            if (others) service_.logLine(L"attempt skipped server=" + serverLabel(candidates[k]) + L" reason=overloaded");
        }
        for (const std::size_t k : dead) {
            if (others || !busy.empty())
                service_.logLine(L"attempt skipped server=" + serverLabel(candidates[k]) +
                                 L" reason=no answer earlier in this run");
        }
        healthy.insert(healthy.end(), busy.begin(), busy.end());
        healthy.insert(healthy.end(), dead.begin(), dead.end());
        return healthy;
    }

    // Waits, stoppably, while the server asked to be left alone.
    void waitWhileBusy(const UpdateServer& server) {
        const std::optional<std::uint64_t> until = health_->busyUntil(server);
        if (!until) return;
        const std::uint64_t seconds = (*until - platform::monotonicMs() + 999) / 1000;
        service_.status(L"Сервер " + serverLabel(server) + L" перегружен — повторяю через " + decimal(seconds) + L" с");
        while (platform::monotonicMs() < *until) {
            throwIfCancelled(cancel_);
            platform::sleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(100, *until - platform::monotonicMs())));
        }
    }

    Ending tryServer(const UpdateServer& server, const UpdateServer* next) {
        throwIfCancelled(cancel_);
        waitWhileBusy(server);
        const std::wstring url = file_.url(server);
        voice_.asking(server, url, ++attempt_);

        if (!resumable_) source_.restart();
        // A server with nothing past what came (416): what came may be the
        // whole body, which a killed run had but did not put in place. If it
        // is not, the body is asked for once more from its start.
        for (bool whole = false;;) {
            bool pastEnd = false;
            const std::optional<Ending> ended = download(server, next, url, pastEnd);
            if (ended) return *ended;
            resumable_ = false;
            try {
                voice_.accepted(source_.accept());
                return Ending::Accepted;
            } catch (const std::exception& e) {
                if (isStop(e)) throw;
                if (source_.cannotStore()) return Ending::CannotStore;
                if (pastEnd && !whole) {
                    whole = true;
                    source_.restart();
                    continue;
                }
                return failed(server, next, e, HttpExchange{}, FailedAt::Validation);
            }
        }
    }

    // The body from this server, continued while each try brings new bytes.
    // Nothing when it came to its end (`pastEnd`: the server had nothing
    // past what was kept); otherwise how the attempt ended.
    std::optional<Ending> download(const UpdateServer& server, const UpdateServer* next, const std::wstring& url,
                                   bool& pastEnd) {
        const std::wstring label = serverLabel(server);
        std::uint64_t from = source_.have();
        for (unsigned resumes = 0;; ++resumes) {
            HttpExchange exchange;
            HttpGet get;
            get.from = from;
            get.rule = service_.speedRule;
            get.leaveBelowFloor = leaveSlow_;
            try {
                source_.request(url, get, exchange);
                voice_.arrived(exchange, source_.have());
                return std::nullopt;
            } catch (const std::exception& e) {
                if (isStop(e)) throw;
                if (source_.cannotStore()) return Ending::CannotStore;
                const bool ownCheck = errorKindOf(e) == ErrorKind::Refused;
                if (!ownCheck && from > 0 && exchange.status == 416) {
                    service_.logLine(L"resume server=" + label + L" from=" + decimal(from) + L" reason=" +
                                     errorTextToWide(e.what()));
                    pastEnd = true;
                    return std::nullopt;
                }
                // Below the floor: another server may be faster, and gets
                // the rest of the body, what came staying good.
                if (!ownCheck && exchange.belowFloor) {
                    slowRate_ = exchange.floorRate;
                    resumable_ = source_.have() > 0;
                    service_.logLine(L"slow server=" + label + L" kept=" + decimal(source_.have()) +
                                     L" bytes_per_second=" + decimal(exchange.floorRate));
                    failed(server, next, e, exchange, FailedAt::Slow);
                    return Ending::Slow;
                }
                // A body cut short after bringing new bytes goes on where it
                // stopped, on the same server. (Bytes that only repeat what
                // came, a range answered with the whole body, are nothing new.)
                if (!ownCheck && source_.have() > from && isCut(errorKindOf(e)) &&
                    resumes < kMaxResumes) {
                    from = source_.have();
                    service_.logLine(L"resume server=" + label + L" from=" + decimal(from) + L" reason=" +
                                     errorTextToWide(e.what()));
                    continue;
                }
                // What came before stays good for the next server unless the
                // payload's own checks refused it.
                resumable_ = !ownCheck && source_.have() > 0;
                return failed(server, next, e, exchange, FailedAt::Download);
            }
        }
    }

    // Called while `error` is being handled.
    Ending failed(const UpdateServer& server, const UpdateServer* next, const std::exception& error,
                  const HttpExchange& exchange, FailedAt at) {
        failure_ = std::current_exception();
        voice_.failed(server, next, error, at);
        if (exchange.unreachable) health_->markUnreachable(server);
        if (exchange.status != 503 && exchange.status != 429) return Ending::Failed;
        const std::uint64_t wait = health_->markOverloaded(server, exchange.retryAfterSeconds, overloads_++);
        service_.logLine(L"overloaded server=" + serverLabel(server) + L" wait_ms=" + decimal(wait));
        return Ending::Overloaded;
    }

    const LauncherService& service_;
    const MirrorFile& file_;
    FailoverVoice& voice_;
    const CancelFlag* cancel_;
    MirrorBody& source_;
    const std::shared_ptr<MirrorHealth> health_;
    std::exception_ptr failure_;  // the last server's error
    std::uint64_t attempt_ = 0;
    unsigned overloads_ = 0;
    bool resumable_ = false;
    bool leaveSlow_ = false;     // the speed floor sends the body elsewhere
    std::uint64_t slowRate_ = 0;  // the speed of the last server left as slow
};

}  // namespace

bool fetchFromMirrors(const LauncherService& service, const std::vector<UpdateServer>& candidates, const MirrorFile& file,
                      FailoverVoice& voice, const CancelFlag* cancel, MirrorBody& body) {
    Failover failover(service, file, voice, cancel, body);
    return failover.run(candidates);
}

HeldFile::HeldFile(platform::HttpSession& session, const CancelFlag* cancel, bool noCache,
                   const SignedRelease* release, std::wstring signedPath)
    : session_(session), cancel_(cancel), noCache_(noCache), release_(release), signedPath_(std::move(signedPath)) {}

SignedBody& HeldFile::check() {
    if (!check_) check_.emplace(release_, signedPath_);
    return *check_;
}

MirrorBody HeldFile::body(std::function<Accepted()> accept) {
    MirrorBody body;
    body.restart = [this] {
        bytes.clear();
        check_.reset();
    };
    body.have = [this] { return static_cast<std::uint64_t>(bytes.size()); };
    body.request = [this](const std::wstring& url, const HttpGet& get, HttpExchange& exchange) {
        request(url, get, exchange);
    };
    body.accept = [this, accept = std::move(accept)] {
        check().finish();
        return accept();
    };
    return body;
}

void HeldFile::request(const std::wstring& url, const HttpGet& get, HttpExchange& exchange) {
    check().continueAt(get.from);
    bool fresh = get.from == 0;
    const auto begin = [&] {
        if (fresh || exchange.resumed) return;
        bytes.clear();
        check_.reset();
        check();
        fresh = true;
    };
    BodySink sink;
    sink.declared = [&](std::uint64_t length) {
        begin();
        check().declared(length);
    };
    sink.piece = [&](const std::uint8_t* data, std::size_t size) {
        begin();
        check().piece(data, size);
        if (size > kSmallBodyCap - bytes.size()) throwRefused("HTTP response too large");
        bytes.insert(bytes.end(), data, data + size);
    };
    getUrlStreaming(session_, noCache_ ? noCacheUrl(url) : url, cancel_, sink, get, exchange);
    begin();
}

namespace {

// A list's servers in the log, each failure as the run's own fetches log it.
class ListVoice : public FailoverVoice {
public:
    ListVoice(const LauncherService& service, const wchar_t* stage, std::wstring shown)
        : service_(service), stage_(stage), shown_(std::move(shown)) {}

    void asking(const UpdateServer&, const std::wstring& url, std::uint64_t) override { url_ = url; }
    void failed(const UpdateServer& server, const UpdateServer* next, const std::exception& error, FailedAt) override {
        service_.logFailedFetch(stage_, url_, error);
        if (next != nullptr)
            service_.status(L"Сервер " + serverLabel(server) + L" не отдал " + shown_ + L" — переключаюсь на " +
                            serverLabel(*next));
    }

private:
    const LauncherService& service_;
    const wchar_t* stage_;
    const std::wstring shown_;
    std::wstring url_;
};

}  // namespace

std::vector<UpdateServer> listCandidates(const LauncherService& service, const UpdateServer& selected) {
    if (!service.checksReleases()) return {selected};
    return serverCandidates(service.settings, selected);
}

Bytes fetchMirrorFile(LauncherService& service, const std::vector<UpdateServer>& candidates,
                      const std::wstring& relative, const wchar_t* stage, const CancelFlag* cancel,
                      const std::function<void(const Bytes&)>& check) {
    HeldFile held(service.session, cancel, false, service.mirrorRelease(), relative);
    MirrorBody body = held.body([&] {
        if (check) check(held.bytes);
        return Accepted{L"raw", held.bytes.size(), {}};
    });
    const MirrorFile file{[&relative](const UpdateServer& server) { return joinUrl(server.baseUrl, relative); },
                          relative};
    ListVoice voice(service, stage, relative);
    fetchFromMirrors(service, candidates, file, voice, cancel, body);
    return std::move(held.bytes);
}
