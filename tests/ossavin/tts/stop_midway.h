#pragma once
// Asks work to stop while it runs and measures what it did after the ask.
// Both the moment of the ask and the measure are CPU time of the thread that
// runs the work, not real time: a loaded machine that holds that thread back
// moves neither where in the work the stop lands nor what it costs.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <stop_token>
#include <thread>

#include "base/concurrency/cancellation.h"

namespace ossavin::testing {

struct StopMidway {
    double cpuSeconds = 0;        // CPU time the work used in all
    double cpuSecondsAtStop = 0;  // CPU time it had used when asked to stop
    bool asked = false;           // the stop was asked before the work ended
    bool cancelled = false;       // the work ended with base::CancellationError

    double cpuSecondsAfterStop() const { return cpuSeconds - cpuSecondsAtStop; }
};

inline double cpuSecondsOf(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `work` on a thread of its own, under a stop token that is asked to
// stop once the thread has used `cpuSecondsBeforeStop` of CPU (never when
// that is infinite).
inline StopMidway runStoppingMidway(const std::function<void()>& work,
                                    double cpuSecondsBeforeStop = std::numeric_limits<double>::infinity()) {
    StopMidway result;
    std::stop_source source;
    std::atomic<bool> stopAsked = false;
    std::atomic<bool> finished = false;
    std::atomic<bool> released = false;
    std::thread worker([&] {
        {
            base::StopTokenScope scope(source.get_token());
            try {
                work();
            } catch (const base::CancellationError&) {
                result.cancelled = true;
            }
        }
        result.cpuSeconds = cpuSecondsOf(CLOCK_THREAD_CPUTIME_ID);
        result.asked = stopAsked;
        finished = true;
        // The thread, and with it its clock, lasts until the other side is done reading.
        released.wait(false);
    });
    clockid_t clock{};
    const bool measurable = pthread_getcpuclockid(worker.native_handle(), &clock) == 0;
    while (measurable && !finished) {
        if (cpuSecondsOf(clock) >= cpuSecondsBeforeStop) {
            stopAsked = true;
            source.request_stop();
            // Read after the ask, so that a pause of this thread between the
            // two adds nothing to what the work seems to do after it.
            result.cpuSecondsAtStop = cpuSecondsOf(clock);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    released = true;
    released.notify_one();
    worker.join();
    return result;
}

}  // namespace ossavin::testing
