#include "ossavin/download/stall_watchdog.h"

#include <algorithm>

namespace ossavin {

StallWatchdog::StallWatchdog(base::Clock& clock, std::int64_t minBytes, double windowSeconds)
    : clock_(clock),
      minBytes_(minBytes),
      enabled_(minBytes >= 1 && windowSeconds > 0),
      // At least one clock step, so a window too short to measure still moves
      // on; an endless one saturates and never ends.
      window_(std::max(base::secondsToDuration(windowSeconds), base::Clock::Duration(1))),
      nextCheck_(base::addSaturating(clock.now(), window_)) {}

std::chrono::milliseconds StallWatchdog::tickInterval() const {
    return std::chrono::milliseconds(
        std::clamp<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(window_).count() / 4, 1, 100));
}

bool StallWatchdog::check(std::int64_t bytes) {
    if (!enabled_) return true;
    const auto now = clock_.now();
    if (now < nextCheck_) return true;
    // The next deadline on the window's grid after now.
    nextCheck_ = base::addSaturating(now - (now - nextCheck_) % window_, window_);
    const std::int64_t progressed = bytes - bytesAtWindowStart_;
    bytesAtWindowStart_ = bytes;
    return progressed >= minBytes_;
}

}  // namespace ossavin
