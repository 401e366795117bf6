/*
 * Compares destinations and builds the self-contained hash jobs that the lookahead window queues
 * early or runs at an entry's turn.
 */
#include "runs/lookahead.h"

#include <algorithm>

#include "platform/files.h"

std::wstring fileKeyOf(const FileDestination& d) { return sameFileKey(platform::widePath(d.localPath)); }

bool sameDestination(const FileDestination& a, const FileDestination& b) {
    return a.inArchive == b.inArchive && a.localPath == b.localPath && a.archiveKey == b.archiveKey;
}

HashAhead::Job hashJob(const FileDestination& d, PckArchive* archive, const std::wstring& virtualPath) {
    // The job copies the path but only points to the archive, which must be non-null and stay open
    // until it has run.
    if (d.inArchive)
        return [archive, virtualPath](const HashStopTest& stopped) {
            return memberMd5(*archive, virtualPath, stopped);
        };
    return [path = d.localPath](const HashStopTest& stopped) { return looseFileMd5(path, stopped); };
}

