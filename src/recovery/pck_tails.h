#pragma once
// Rebuilding an archive whose file table was overwritten by an interrupted
// write: older tables, each with its tail, usually still stand inside the
// file, and member data is never moved, so the latest table that still reads
// back describes a consistent archive.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/sinks.h"

struct TailCandidate {
    std::int64_t tableOffset = 0;
    std::int64_t snapshotLength = 0;  // just past the tail
    std::int32_t version = 0;
};

// Every tail in the file, in file order; progress 0..20 of 100.
std::vector<TailCandidate> scanPckTails(const std::wstring& archivePath, std::uint32_t key1,
                                        const ProgressSink& progress, const CancelFlag* cancel);

// The latest candidate whose members all read back, tolerating unreadable
// members whose lower-case path is in `replaceable` (the bundle will replace
// them); progress 20..50 of 100.
std::optional<TailCandidate> findIntactSnapshot(const std::wstring& archivePath, const std::wstring& key1Text,
                                                const std::wstring& key2Text,
                                                const std::vector<TailCandidate>& candidates,
                                                const std::unordered_set<std::wstring>& replaceable,
                                                const ProgressSink& progress, const CancelFlag* cancel);

// A copy of the damaged file with the chosen table and tail appended and the
// header's length field pointing past them.
void rebuildArchive(const std::wstring& damagedPath, const std::wstring& rebuiltPath, const TailCandidate& candidate,
                    std::uint32_t key1, const CancelFlag* cancel);

// (archive path, rebuilt path) pairs: every rebuilt archive replaces its
// damaged one, which moves into `originalsFolder`, all or none.
void installRecoveredArchives(const std::vector<std::pair<std::wstring, std::wstring>>& pairs,
                              const std::wstring& originalsFolder);
