#pragma once
// The failover of one listed file: the mirrors' one failover, with every
// attempt told in the file's log record (attempt, server, URL, status, size,
// how the body was taken) and on the status line.

#include <cstdint>
#include <string>

#include "core/cancel.h"
#include "core/update_list.h"
#include "update/launcher_service.h"
#include "update/mirror_failover.h"

// Every attempt's log lines and status lines, under the record's head. True
// when a server's body was accepted; false, with no line about the attempt,
// when it cannot be kept on the local disk (no other server would change
// that). Raises the last failure when no server gave a valid payload, and
// the stop's error when stopped. What `source` holds when it is called is
// continued first (a download an earlier process left).
bool fetchWithFailover(LauncherService& service, const UpdateServer& selected, const ListEntry& entry,
                       const std::wstring& tag, std::int32_t version, const CancelFlag* cancel, MirrorBody& source);
