#pragma once
// The entries a repair run comes to next, hashed on the work queue while the
// run's own thread reports the earlier ones in list order. Run's thread only.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/update_list.h"
#include "platform/path.h"
#include "runs/hash_ahead.h"
#include "update/archive_batch.h"
#include "update/destination.h"

// The key under which two loose destinations are one file on disk.
std::wstring fileKeyOf(const FileDestination& d);
bool sameDestination(const FileDestination& a, const FileDestination& b);
// Hashes the member (once its archive is open) or the loose file of `d`.
HashAhead::Job hashJob(const FileDestination& d, PckArchive* archive, const std::wstring& virtualPath);

// Entries hashed ahead of the one being reported, per worker: enough to keep
// the workers busy while the run downloads; each costs only its digest.
inline constexpr std::size_t kAheadPerWorker = 8;

// The entries from the one being reported on, hashed ahead where that reads
// exactly what the entry's own turn would read: a member only once the run
// has opened its archive (archives are not written before every entry is
// checked), a loose file only when no earlier entry still to be reported
// names the same file (its repair would replace it). Everything else is
// hashed at its turn, as is an entry whose destination changed meanwhile.
struct Lookahead {
    struct Slot {
        std::optional<FileDestination> predicted;  // empty when resolving raised: it raises again at its turn
        std::wstring fileKey;
        bool behindSameFile = false;
        bool submitted = false;
        std::optional<HashAhead::Result> result;
    };

    Lookahead(const UpdateList& entries, const platform::Path& clientFolder, ArchiveBatch& archives,
              unsigned workers, const CancelFlag* cancel)
        : list(entries), client(clientFolder), batch(archives),
          pool(static_cast<unsigned>(std::min<std::size_t>(workers, entries.size())), cancel),
          window(kAheadPerWorker * workers) {
        fill();
    }

    // The turn of the entry at the front: false when its hash was stopped.
    bool begin() {
        Slot& slot = slots.front();
        if (slot.submitted && !slot.result) slot.result = pool.take(first);
        return !(slot.result && slot.result->stopped);
    }

    // The front entry's digest, now that its destination is `d` (and its
    // archive, for a member, is open); no digest when unreadable, and
    // `stopped` when the hash was stopped.
    HashAhead::Result digest(const FileDestination& d, PckArchive* archive) {
        const Slot& slot = slots.front();
        if (slot.result && slot.predicted && sameDestination(*slot.predicted, d)) return *slot.result;
        return pool.runHere(hashJob(d, archive, list[first].path));
    }

    // The archive of `key` is open: its members in the window can start.
    void archiveOpened(const std::wstring& key) {
        for (std::size_t i = 1; i < slots.size(); ++i)
            if (slots[i].predicted && slots[i].predicted->inArchive && slots[i].predicted->archiveKey == key)
                start(first + i, slots[i]);
    }

    // The front entry is reported: the window moves on by one.
    void end() {
        Slot& slot = slots.front();
        // Its file is not read behind the run's back once the run moves on.
        if (slot.submitted && !slot.result) pool.take(first);
        const std::wstring predictedKey = std::move(slot.fileKey);
        slots.pop_front();
        ++first;
        replaced(predictedKey);
        fill();
    }

    // The loose file of `fileKey` (the key the run found at the entry's
    // turn, which need not be the one the window predicted) is being
    // replaced: no entry in the window reads it before its turn, and what
    // was read of it already is dropped, until replaced() says it is in
    // place.
    void hold(const std::wstring& fileKey) {
        ++fileKeys[fileKey];
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Slot& slot = slots[i];
            if (slot.fileKey != fileKey || (slot.predicted && slot.predicted->inArchive)) continue;
            slot.behindSameFile = true;
            if (slot.submitted && !slot.result) pool.take(first + i);
            slot.submitted = false;
            slot.result.reset();
        }
    }

    void replaced(const std::wstring& fileKey) {
        const auto key = fileKeys.find(fileKey);
        if (key != fileKeys.end() && --key->second == 0) fileKeys.erase(key);
    }

private:
    void fill() {
        while (first + slots.size() < list.size() && slots.size() < window) {
            const std::size_t position = first + slots.size();
            Slot slot;
            try {
                slot.predicted = resolveDestination(client, list[position].path);
                slot.fileKey = fileKeyOf(*slot.predicted);
            } catch (const std::exception&) {
                slot.predicted.reset();
            }
            slot.behindSameFile = ++fileKeys[slot.fileKey] > 1;
            slots.push_back(std::move(slot));
            start(position, slots.back());
        }
    }

    void start(std::size_t position, Slot& slot) {
        if (!slot.predicted || slot.submitted) return;
        const FileDestination& d = *slot.predicted;
        PckArchive* archive = nullptr;
        if (d.inArchive) {
            const auto open = batch.archives.find(d.archiveKey);
            if (open == batch.archives.end() || !open->second) return;
            archive = open->second.get();
        } else if (slot.behindSameFile) {
            return;
        }
        pool.submit(position, hashJob(d, archive, list[position].path));
        slot.submitted = true;
    }

    const UpdateList& list;
    const platform::Path& client;
    ArchiveBatch& batch;
    HashAhead pool;
    const std::size_t window;
    std::deque<Slot> slots;
    std::size_t first = 0;  // list position of slots.front()
    std::unordered_map<std::wstring, int> fileKeys;  // the window's files, by sameFileKey
};

