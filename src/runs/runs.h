#pragma once
// The two runs over the client: the update run brings it from the recorded
// version to the server's; the repair run checks every file against the
// server's full list and fixes what differs. Both return how they ended.

#include <cstdint>

#include "core/cancel.h"
#include "core/outcome.h"
#include "update/launcher_service.h"

// Loads the lists of every version step, fetches each changed file once in
// its newest form, writes each changed archive once and reads it back, and
// only then records the server's version. A server that does not answer,
// or is overloaded, is passed over for the rest of the run (MirrorHealth).
// Stops at the first failing file,
// with the version unchanged. Stopped: at a stop seen before the version was
// recorded.
Outcome runUpdate(LauncherService& service, const UpdateServer& server, std::int32_t serverVersion,
                  const CancelFlag* cancel);

// Goes through all of md5files.list, repairing what it can and counting the
// rest; the summary holds the counts. Ok when nothing failed. Failed
// without a summary when it ended before it compared any file (recovery
// failed, md5files.list could not be had or was empty), with the reason and
// what its error concerned. Never changes the recorded version. Files and
// members are hashed on `hashWorkers` threads (0: one per core) ahead of the
// entry being reported; everything it reports comes in list order whatever
// that number.
Outcome runRepair(LauncherService& service, const UpdateServer& server, const CancelFlag* cancel,
                  unsigned hashWorkers = 0);
