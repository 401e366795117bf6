#pragma once
// The failover loop of one listed file: the selected server first, then the
// others; a server that could not be reached earlier in the operation, or
// that is overloaded, after them; a body cut short continued where it
// stopped, on the same server while each try brings new bytes, else on the
// next one. A server slower than the speed floor is left for the next one
// with the bytes it gave; when every server was that slow, the fastest of
// them brings the rest at whatever speed it has. What the body is and how it
// is checked is the caller's (PayloadSource); this loop only chooses whom to
// ask and writes the lines of every attempt.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/http.h"
#include "core/md5.h"
#include "core/update_list.h"
#include "update/launcher_service.h"

struct Accepted {
    std::wstring compression;
    std::uint64_t size = 0;
    Md5Digest md5;
};

// The body of one payload as the loop drives it: `request` asks a server
// for it under `get` (its bytes from get.from on, 0: the whole body; a
// server may answer a range with the whole body, and the body then starts
// over), raising what the download raised; `have` is how much of it is kept; `restart` drops that;
// `accept` validates what came; `cannotStore` and `refused` say that the
// last failure was the local disk's or the payload's own checks', not the
// transfer's.
struct PayloadSource {
    std::function<void(const std::wstring& url, const HttpGet& get, HttpExchange& exchange)> request;
    std::function<std::uint64_t()> have;
    std::function<void()> restart;
    std::function<Accepted()> accept;
    std::function<bool()> cannotStore;
    std::function<bool()> refused;
};

// Every attempt's log lines and status lines, under the record's head. True
// when a server's body was accepted; false, with no line about the attempt,
// when it cannot be kept on the local disk (no other server would change
// that). Raises the last failure when no server gave a valid payload, and
// "operation cancelled" when stopped. What `source` holds when it is called
// is continued first (a download an earlier process left).
bool fetchWithFailover(LauncherService& service, const UpdateServer& selected, const ListEntry& entry,
                       const std::wstring& tag, std::int32_t version, const CancelFlag* cancel, PayloadSource& source);
