#pragma once
// Whether each update server serves the mirror folder as it was published:
// every file of the mirror a launcher fetches is downloaded from every server
// and compared with the mirror's own copy by size and SHA-256 as the bytes
// arrive, a few downloads at a time, each worker with its own HTTP session.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AuditOptions {
    std::wstring mirrorDir;
    std::vector<std::wstring> urls;  // servers' base URLs, as launcher.ini names them
    unsigned connections = 4;       // downloads at a time
};

// The lines of the report, without line breaks, server by server in the
// order of `urls`: first one per problem, in the order of the files' paths,
//   URL: missing PATH: ERROR        an HTTP error ("HTTP status 404") or a failed transfer
//   URL: different PATH: S bytes served, P published
//   URL: different PATH: more than P bytes served, P published
//   URL: different PATH: same size, other bytes
//   URL: stale version.ini: serves version N, published M
//   URL: unreachable: ERROR         version.ini got no answer; nothing else is asked for
// then one summary,
//   URL: all N files as published
//   URL: N files checked, K missing, D different
// where an unreachable server has all N missing and a stale version.ini
// counts as different. PATH is the file's path below the mirror folder, "/"
// between folders, as vornela-release.txt names it.
using AuditSink = std::function<void(const std::wstring& line)>;

// The files are those a launcher may fetch: version.ini, every
// update<N>.list, md5files.list, the launcher file version.ini names when it
// lies below the base URL, vornela-release.txt and .sig when the mirror has
// them, and every file below element/ (requested by its percent-encoded
// name, which is the path a launcher requests for it). True when every
// server serves every file as published. Raises LauncherError (or a
// filesystem_error) before any download when the mirror cannot be read.
bool auditMirrors(const AuditOptions& options, const AuditSink& line);
