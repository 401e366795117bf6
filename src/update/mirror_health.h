#pragma once
// What one operation has learned about its servers, shared by all its
// transfers: a server that could not be reached or did not answer in time
// gets no new request for the rest of the operation unless no other server
// is left for a file, and one that said it is overloaded (503, 429) is left
// alone for as long as it asked, with some jitter so that the launchers of
// a whole community do not all come back in the same second.

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "core/update_server.h"
#include "platform/mutex.h"

// The longest an overloaded server is waited for, whatever it asks.
inline constexpr std::uint32_t kRetryAfterCapSeconds = 60;

class MirrorHealth {
public:
    // Any thread, all of them.
    void markUnreachable(const UpdateServer& server);
    bool unreachable(const UpdateServer& server) const;

    // The server answered 503 or 429, asking for `retryAfter` seconds or
    // saying nothing; `round` counts the overloads this file has met, so a
    // server that gives no time is left alone longer each round. Returns the
    // wait in milliseconds it chose: Retry-After (capped) plus up to a
    // quarter more, or 2, 4, 8 ... seconds (capped) from half to one and a
    // half of that.
    std::uint64_t markOverloaded(const UpdateServer& server, std::optional<std::uint32_t> retryAfter, unsigned round);
    // The monotonic time before which the server wants no request; nothing
    // when it may be asked now.
    std::optional<std::uint64_t> busyUntil(const UpdateServer& server) const;

private:
    mutable platform::Mutex lock_;
    std::set<std::wstring> unreachable_ GUARDED_BY(lock_);
    std::map<std::wstring, std::uint64_t> busy_ GUARDED_BY(lock_);  // server -> monotonic ms
    std::minstd_rand jitter_ GUARDED_BY(lock_){std::random_device{}()};
};
