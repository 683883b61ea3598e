#pragma once
// The clock the offline diarizer's stages time themselves with.

#include <chrono>

namespace ossavin {

using StageClock = std::chrono::steady_clock;

// Seconds from `start` to now on the stage clock.
inline double secondsSince(StageClock::time_point start) {
    return std::chrono::duration<double>(StageClock::now() - start).count();
}

}  // namespace ossavin
