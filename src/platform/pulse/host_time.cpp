/*
 * Reads CLOCK_MONOTONIC and joins its seconds and nanoseconds in one double.
 */
#include "platform/pulse/host_time.h"

#include <time.h>

namespace platform {

double hostTimeSeconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace platform
