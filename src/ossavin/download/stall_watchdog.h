#pragma once
// Ends a transfer that moves too few bytes: on every tick of the transfer it
// looks at the clock, and each time a window has passed it compares the bytes
// that arrived in that window with the minimum. Windows that passed without a
// tick count as one. Off when minBytes < 1 or the window is not positive.

#include "base/time/clock.h"

#include <chrono>
#include <cstdint>

namespace ossavin {

class StallWatchdog {
public:
    StallWatchdog(base::Clock& clock, std::int64_t minBytes, double windowSeconds);

    bool enabled() const { return enabled_; }
    // How often the transfer should tick: a quarter window, between 1 and 100 ms.
    std::chrono::milliseconds tickInterval() const;

    // Progress counts from `bytes` on. A resumed transfer calls it with its
    // offset when the response arrives, so the bytes already on disk are not
    // taken for progress and even its first window is judged on what arrives
    // in it (a window measured from byte 0 could not catch a stalled resume of
    // at least minBytes until its second tick; judging it one window earlier
    // costs nothing).
    void countFrom(std::int64_t bytes) { bytesAtWindowStart_ = bytes; }

    // One tick with the bytes so far: false when a window has ended with
    // fewer than minBytes in it.
    bool check(std::int64_t bytes);

private:
    base::Clock& clock_;
    std::int64_t minBytes_;
    bool enabled_;
    base::Clock::Duration window_;
    base::Clock::Instant nextCheck_;
    std::int64_t bytesAtWindowStart_ = 0;
};

}  // namespace ossavin
