/*
 * Blocks a thread on a condition variable that a clock timer signals, so the wait follows
 * whichever clock is passed in and a stop request can end it early.
 */
#include "base/concurrency/sleep.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/concurrency/cancellation.h"

namespace base {

namespace {
// Shared with the timer callback, which may outlive the sleeping frame.
struct Wakeup {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool fired = false;
};
}  // namespace

void sleepUntil(Clock::Instant deadline, Clock& clock) {
    checkCancellation();
    if (clock.now() >= deadline) return;
    auto wakeup = std::make_shared<Wakeup>();
    const Clock::TimerId timer = clock.startTimer(deadline, [wakeup] {
        {
            std::lock_guard lock(wakeup->mutex);
            wakeup->fired = true;
        }
        wakeup->cv.notify_all();
    });
    std::unique_lock lock(wakeup->mutex);
    // wait returns the predicate's final value, so false means a stop came while fired was still
    // unset; a timer that has fired wins over a stop.
    if (!wakeup->cv.wait(lock, currentStopToken(), [&] { return wakeup->fired; })) {
        // The timer callback locks this mutex too, so release it before calling into the clock.
        lock.unlock();
        clock.cancelTimer(timer);
        throw CancellationError();
    }
}

void sleepFor(Clock::Duration duration, Clock& clock) {
    checkCancellation();
    if (duration <= Clock::Duration::zero()) return;
    sleepUntil(addSaturating(clock.now(), duration), clock);
}

}  // namespace base
