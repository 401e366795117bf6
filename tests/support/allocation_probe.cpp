// Replaces the global operators new and delete of the program it is linked
// into; see allocation_probe.h.

#include "support/allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replacements pair malloc with free throughout; GCC cannot see that
// across the inlined operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// These atomics are initialised at compile time, so operator new can use them even when a static
// constructor allocates before main.
std::atomic<bool> probeArmed{false};
std::atomic<std::size_t> probeLargest{0};
std::atomic<std::size_t> capLimit{0};  // 0: no cap
std::atomic<std::size_t> capRefused{0};
}  // namespace

void* operator new(std::size_t size) {
    if (probeArmed.load(std::memory_order_relaxed)) {
        std::size_t seen = probeLargest.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop ends once this size is stored or another
        // thread has stored one at least as large.
        while (size > seen && !probeLargest.compare_exchange_weak(seen, size)) {
        }
    }
    const std::size_t limit = capLimit.load(std::memory_order_relaxed);
    // Checked after the probe, so a refused size still counts as seen. A size equal to the limit
    // is allowed.
    if (limit != 0 && size > limit) {
        capRefused.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    // malloc(0) may return null, but operator new must not, so zero becomes one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The cap throws, and an exception leaving a noexcept function would end the program.
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

AllocProbe::AllocProbe() {
    // Reset before arming, so a size recorded by an earlier probe is not carried over.
    probeLargest = 0;
    probeArmed = true;
}
AllocProbe::~AllocProbe() { probeArmed = false; }
std::size_t AllocProbe::largest() const { return probeLargest.load(); }

AllocationCap::AllocationCap(std::size_t limit) {
    capRefused = 0;
    capLimit = limit;
}
AllocationCap::~AllocationCap() { capLimit = 0; }
std::size_t AllocationCap::refused() const { return capRefused.load(); }
