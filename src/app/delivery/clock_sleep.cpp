/*
 * Turns a cancelled sleep into a normal return; other exceptions still reach the awaiting caller.
 */
#include "app/delivery/clock_sleep.h"

#include "base/concurrency/cancellation.h"

namespace vantoril::app {

base::Async<void> sleepQuietly(base::Clock* clock, base::Clock::Duration duration) {
    try {
        co_await base::sleepAsync(duration, *clock);
    } catch (const base::CancellationError&) {}
}

}  // namespace vantoril::app
