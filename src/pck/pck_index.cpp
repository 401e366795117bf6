#include <functional>

#include "pck/pck_archive.h"

// Open addressing with linear probing. A slot packs 32 bits of the key's hash
// (its tag, which also picks the first slot to try) with the member's
// position + 1, so that an empty slot is 0 and growing needs no key again.

namespace {

constexpr std::size_t kMinSlots = 16;

std::uint32_t tagOf(std::wstring_view key) {
    const std::size_t hash = std::hash<std::wstring_view>{}(key);
    return static_cast<std::uint32_t>(hash ^ (static_cast<std::uint64_t>(hash) >> 32));
}
std::uint32_t tagOfSlot(std::uint64_t slot) { return static_cast<std::uint32_t>(slot >> 32); }
std::size_t positionOf(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - std::size_t{1}; }

// Room for `members` at a load of at most 4/5.
std::size_t slotsFor(std::size_t members) {
    std::size_t slots = kMinSlots;
    while (slots / 5 * 4 < members) slots *= 2;
    return slots;
}

std::size_t firstFreeFrom(const std::vector<std::uint64_t>& slots, std::uint32_t tag) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = tag & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    return i;
}

// Where `key` sits, or the free slot where it would go.
std::size_t probe(const std::vector<std::uint64_t>& slots, std::wstring_view key, std::uint32_t tag,
                  const std::deque<PckEntry>& entries) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots[i];
        if (slot == 0) return i;
        if (tagOfSlot(slot) == tag && pckLookupKey(entries[positionOf(slot)].path) == key) return i;
    }
}

}  // namespace

void PckIndex::reserve(std::size_t members) {
    const std::size_t wanted = slotsFor(members);
    if (wanted <= slots.size()) return;
    std::vector<std::uint64_t> grown(wanted, 0);
    for (const std::uint64_t slot : slots)
        if (slot != 0) grown[firstFreeFrom(grown, tagOfSlot(slot))] = slot;
    slots.swap(grown);
}

std::size_t PckIndex::find(std::wstring_view key, const std::deque<PckEntry>& entries) const {
    if (slots.empty()) return npos;
    const std::uint64_t slot = slots[probe(slots, key, tagOf(key), entries)];
    return slot == 0 ? npos : positionOf(slot);
}

void PckIndex::put(std::wstring_view key, std::size_t position, const std::deque<PckEntry>& entries) {
    reserve(count + 1);
    const std::uint32_t tag = tagOf(key);
    const std::size_t at = probe(slots, key, tag, entries);
    if (slots[at] == 0) ++count;
    slots[at] = std::uint64_t{tag} << 32 | static_cast<std::uint32_t>(position + 1);
}
