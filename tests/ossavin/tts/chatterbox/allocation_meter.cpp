#include "allocation_meter.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> gMeasuring{false};
std::atomic<std::size_t> gLargest{0};
std::atomic<std::int64_t> gHeld{0};
std::atomic<std::int64_t> gPeak{0};

void noteAllocation(void* p, std::size_t size) {
    if (!gMeasuring.load(std::memory_order_relaxed)) return;
    std::size_t largest = gLargest.load();
    while (size > largest && !gLargest.compare_exchange_weak(largest, size)) {}
    const std::int64_t held = gHeld += static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = gPeak.load();
    while (held > peak && !gPeak.compare_exchange_weak(peak, held)) {}
}

void noteRelease(void* p) {
    if (p && gMeasuring.load(std::memory_order_relaxed)) gHeld -= static_cast<std::int64_t>(malloc_usable_size(p));
}
}  // namespace

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) {
        noteAllocation(p, size);
        return p;
    }
    throw std::bad_alloc();
}
// The nothrow forms too (std::stable_sort's buffer takes one), so that every
// plain allocation and release goes through the same pair.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
// Kept out of line: inlined into a caller, the compiler pairs the free with
// the caller's new expression and warns of a mismatch that is not there.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    noteRelease(p);
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace chatterbox_test {

AllocationMeter::AllocationMeter() {
    gLargest = 0;
    gHeld = 0;
    gPeak = 0;
    gMeasuring = true;
}

AllocationMeter::~AllocationMeter() { gMeasuring = false; }

std::size_t AllocationMeter::largestAllocation() const { return gLargest.load(); }

std::size_t AllocationMeter::peakBytes() const {
    return static_cast<std::size_t>(std::max<std::int64_t>(0, gPeak.load()));
}

}  // namespace chatterbox_test
