/*
 * Two records kept under one lock, both keyed by the normalized URL, so addresses that differ only
 * in ASCII case or trailing slashes share an entry. An unreachable mark stays once set, while an
 * overload is a deadline that runs out by itself.
 */
#include "update/mirror_health.h"

#include <algorithm>

#include "platform/clock.h"
#include "update/payload_fetch.h"

void MirrorHealth::markUnreachable(const UpdateServer& server) {
    const platform::MutexLock hold(lock_);
    unreachable_.insert(normalizedServerUrl(server));
}

bool MirrorHealth::unreachable(const UpdateServer& server) const {
    const platform::MutexLock hold(lock_);
    return unreachable_.count(normalizedServerUrl(server)) != 0;
}

std::uint64_t MirrorHealth::markOverloaded(const UpdateServer& server, std::optional<std::uint32_t> retryAfter,
                                           unsigned round) {
    const platform::MutexLock hold(lock_);
    std::uniform_real_distribution<double> spread(0.0, 1.0);
    const double u = spread(jitter_);
    double seconds;
    if (retryAfter) {
        // The server's time is a minimum: the jitter only adds to it.
        seconds = std::min<double>(*retryAfter, kRetryAfterCapSeconds) * (1.0 + 0.25 * u);
    } else {
        // The shift stops at 5: round 2 gives 8 s, spread over 4 to 12 s, and round 5 gives 64,
        // cut to 60.
        const double base = std::min<double>(2.0 * static_cast<double>(1u << std::min(round, 5u)), kRetryAfterCapSeconds);
        seconds = base * (0.5 + u);
    }
    // Matters only without Retry-After, where 60 s times 1.5 could reach 90; the result stops at
    // 75.
    seconds = std::min<double>(seconds, kRetryAfterCapSeconds * 1.25);
    const auto wait = static_cast<std::uint64_t>(seconds * 1000.0);
    std::uint64_t& until = busy_[normalizedServerUrl(server)];
    // A shorter wait never pulls in a later deadline already set.
    until = std::max(until, platform::monotonicMs() + wait);
    return wait;
}

std::optional<std::uint64_t> MirrorHealth::busyUntil(const UpdateServer& server) const {
    const platform::MutexLock hold(lock_);
    const auto it = busy_.find(normalizedServerUrl(server));
    if (it == busy_.end() || it->second <= platform::monotonicMs()) return std::nullopt;
    return it->second;
}
