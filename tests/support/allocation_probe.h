#pragma once
// Seams on the global operator new, for the allocation_tests executable only:
// support/allocation_probe.cpp replaces the global operators new and delete
// for the whole program it is linked into (which takes those operators away
// from AddressSanitizer), so no other test executable links it.
//
// AllocProbe records the largest single allocation while it lives, so a test
// can show that memory stays bounded. AllocationCap makes every allocation
// above a limit raise std::bad_alloc while it lives, so a test can run the
// out-of-memory paths without allocating gigabytes. Both count every thread
// of the process; use one at a time.

#include <cstddef>

struct AllocProbe {
    AllocProbe();
    ~AllocProbe();
    AllocProbe(const AllocProbe&) = delete;
    AllocProbe& operator=(const AllocProbe&) = delete;
    std::size_t largest() const;
};

struct AllocationCap {
    explicit AllocationCap(std::size_t limit);
    ~AllocationCap();
    AllocationCap(const AllocationCap&) = delete;
    AllocationCap& operator=(const AllocationCap&) = delete;
    // Allocations refused so far.
    std::size_t refused() const;
};
