#pragma once
// Downloading one listed file: the selected server first, then the other
// configured servers, each body accepted only when its MD5 matches the list,
// either after zlib decoding or as it came. A payload is validated while it
// downloads and written beside its destination, never held whole in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/cancel.h"
#include "core/md5.h"
#include "core/update_list.h"
#include "update/launcher_service.h"


// The server's name, or its base URL when it has none.
std::wstring serverLabel(const UpdateServer& server);
// Base URL without trailing "/" in ASCII lower case: equal texts, same server.
std::wstring normalizedServerUrl(const UpdateServer& server);
// The selected server, then, when it is one of the configured servers, every
// other configured server once, in configured order.
std::vector<UpdateServer> serverCandidates(const LauncherSettings& settings, const UpdateServer& selected);

// Downloads the file for `destination`: the selected server first, then the
// others, each body validated as it arrives (raw MD5 and, while the stream
// decodes, the zlib decoding and its MD5) and written beside `destination`;
// the accepted form is left in `result`, a temporary file that the caller
// commits or reads. False (nothing left on disk) when the payload cannot be
// stored there. Raises the last server's failure when none delivered a valid
// payload, and "operation cancelled" when stopped; a failed or cancelled
// download leaves no temporary file. `tag` names the calling run in the log;
// `version` is used in the log only.
//
// For a member of an archive `memberLimit` is the longest member the archive
// stores (kPckMaxEntryBytes): a valid payload longer than that is refused as
// one that failed validation (logged, the next server tried), with the text
// putEntry would raise, "PCK entry too large". A loose file (no limit) may be
// as long as zlib decoding allows.
bool fetchPayloadToFile(LauncherService& service, const UpdateServer& selected, const ListEntry& entry,
                        const std::wstring& tag, std::int32_t version, const CancelFlag* cancel,
                        const std::wstring& destination, PendingFile& result,
                        std::optional<std::uint64_t> memberLimit = std::nullopt);
