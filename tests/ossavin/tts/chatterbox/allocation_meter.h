#pragma once
// What plain operator new hands out while a meter runs: the largest single
// allocation and the peak of bytes held at once above where it started
// (usable sizes, so the allocator's rounding counts). The test binary
// replaces the global allocation functions for this; one meter at a time.

#include <cstddef>

namespace chatterbox_test {

class AllocationMeter {
public:
    AllocationMeter();   // counts from zero
    ~AllocationMeter();  // stops counting
    AllocationMeter(const AllocationMeter&) = delete;
    AllocationMeter& operator=(const AllocationMeter&) = delete;

    std::size_t largestAllocation() const;
    std::size_t peakBytes() const;
};

}  // namespace chatterbox_test
