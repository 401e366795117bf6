#pragma once
// The servers' file lists: update<N>.list for each version step and
// md5files.list for the whole client. One format: a zlib stream of UTF-16LE
// lines "path=digest".

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/cancel.h"
#include "core/update_server.h"
#include "platform/http.h"
#include "core/md5.h"
#include "core/release.h"
#include "core/virtual_path.h"

struct ListEntry {
    VirtualPath path;  // normal form
    Md5Digest md5;
};

// In line order; duplicates stay, the caller decides which one counts.
using UpdateList = std::vector<ListEntry>;

// Raises LauncherError when the stream does not decode, the text is not whole
// UTF-16, or any line names an unacceptable path: a list that names one unsafe
// path is not trusted for the others either. Lines without "=" or with a
// malformed digest are dropped silently.
UpdateList parseUpdateList(const Bytes& bytes);

// update<version>.list of the server, parsed. Lists change only with a new
// version, so they are fetched without cache-busting.
// Checked against `release` when given.
UpdateList fetchUpdateList(platform::HttpSession& session, const UpdateServer& server, std::int32_t version,
                           const CancelFlag* cancel, const SignedRelease* release = nullptr);
