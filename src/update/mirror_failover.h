#pragma once
// The one failover for a file a launcher takes from its mirrors: the
// candidates in order of their health in this operation (a server that did
// not answer earlier, or is overloaded, after the others); a body cut short
// continued where it stopped, on the same server while each try brings new
// bytes, else on the next one; a server slower than the speed floor left for
// the next one with the bytes it gave, and when every server was that slow,
// the fastest of them bringing the rest at whatever speed it has; an
// overloaded server waited for, for a few rounds. What the body is and how
// it is checked is the caller's (MirrorBody), and so is how each turn is told
// (FailoverVoice); this loop only chooses whom to ask.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <optional>

#include "core/bytes.h"
#include "core/cancel.h"
#include "core/http.h"
#include "core/md5.h"
#include "core/release.h"
#include "core/update_server.h"
#include "update/launcher_service.h"

// What a body was taken as.
struct Accepted {
    std::wstring compression;
    std::uint64_t size = 0;
    Md5Digest md5;
};

// The body as the loop drives it: `request` asks a server for it under
// `get` (its bytes from get.from on, 0: the whole body; a server may answer
// a range with the whole body, and the body then starts over), raising what
// the download raised; `have` is how much of it is kept; `restart` drops
// that; `accept` validates what came, raising an error of kind Refused when
// it does not hold; `cannotStore` says that the last failure was the local
// disk's, not the transfer's. A failure of the body's own checks while it
// downloads is of kind Refused too.
struct MirrorBody {
    std::function<void(const std::wstring& url, const HttpGet& get, HttpExchange& exchange)> request;
    std::function<std::uint64_t()> have;
    std::function<void()> restart;
    std::function<Accepted()> accept;
    std::function<bool()> cannotStore = [] { return false; };
};

// Where the file is on each server, and its name in status lines.
struct MirrorFile {
    std::function<std::wstring(const UpdateServer&)> url;
    std::wstring shown;
};

// How a server's turn ended without the file.
enum class FailedAt { Download, Slow, Validation };

// What the caller says at each turn (nothing, where it does not override);
// the loop itself writes only the lines of its choices (a server skipped, a
// body continued, a slow or overloaded server).
class FailoverVoice {
public:
    virtual ~FailoverVoice() = default;
    // A server is asked for the file at a URL: the how-manieth ask for it.
    virtual void asking(const UpdateServer& /*server*/, const std::wstring& /*url*/, std::uint64_t /*attempt*/) {}
    // Its body came to its end, this many bytes of it kept.
    virtual void arrived(const HttpExchange& /*exchange*/, std::uint64_t /*have*/) {}
    virtual void accepted(const Accepted& /*accepted*/) {}
    // `server` did not give the file; `next` is the server asked next, if
    // any. Called while `error` is being handled.
    virtual void failed(const UpdateServer& server, const UpdateServer* next, const std::exception& error,
                        FailedAt at) = 0;
};

// True when a server's body was accepted; false, with nothing told of the
// attempt, when it cannot be kept on the local disk (no other server would
// change that). Raises the last server's failure when none gave a valid
// body, and the stop's error when stopped. What `body` holds when it is
// called is continued first (a download an earlier process left). The
// servers' health is the operation's (`service.health`) when it has one.
bool fetchFromMirrors(const LauncherService& service, const std::vector<UpdateServer>& candidates, const MirrorFile& file,
                      FailoverVoice& voice, const CancelFlag* cancel, MirrorBody& body);

// A small file of the mirrors (a list, the release, the new launcher) held in
// memory as it comes: never past kSmallBodyCap, asked past any cache when
// `noCache`, and checked against `release` (when given) as the file it
// lists at `signedPath` while it downloads. A server that answers a range
// with the whole body starts it over.
class HeldFile {
public:
    HeldFile(platform::HttpSession& session, const CancelFlag* cancel, bool noCache,
             const SignedRelease* release = nullptr, std::wstring signedPath = {});

    // The body for the failover; `accept` judges `bytes` once whole, after
    // the release's check of its size and digest.
    MirrorBody body(std::function<Accepted()> accept);

    Bytes bytes;

private:
    SignedBody& check();
    void request(const std::wstring& url, const HttpGet& get, HttpExchange& exchange);

    platform::HttpSession& session_;
    const CancelFlag* cancel_;
    const bool noCache_;
    const SignedRelease* release_;
    const std::wstring signedPath_;
    std::optional<SignedBody> check_;  // made at the first request: an unlisted file is that server's failure
};

// Whom a list is asked of: with release keys any server, since every list
// must be the one the release signed; without, only the selected server.
std::vector<UpdateServer> listCandidates(const LauncherService& service, const UpdateServer& selected);

// A file of the mirrors, whole, through the failover over `candidates`
// (`relative` below each base URL; with release keys it must be the file
// the operation's release lists there). `check` judges the body once whole;
// what it raises is that server's failure. Each server that fails is an
// "ERROR stage=<stage> url=<URL> reason=<error>" log line and, when another
// is asked next, a status line; the last server's failure is raised.
Bytes fetchMirrorFile(LauncherService& service, const std::vector<UpdateServer>& candidates,
                      const std::wstring& relative, const wchar_t* stage, const CancelFlag* cancel,
                      const std::function<void(const Bytes&)>& check = {});
