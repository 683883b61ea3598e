#pragma once
// Blocking, cancellable sleeps on a clock. For coroutines see
// base::sleepAsync in coroutine.h.

#include "base/time/clock.h"

namespace base {

// Blocks the calling thread for duration on clock (a ManualClock: until the
// test advances it that far). Throws CancellationError at once when the
// current stop token is already stopped, and as soon as it is asked to stop
// during the sleep. A zero or negative duration only checks cancellation.
void sleepFor(Clock::Duration duration, Clock& clock = continuousClock());

// Blocks until clock reaches deadline; cancellation as for sleepFor.
void sleepUntil(Clock::Instant deadline, Clock& clock = continuousClock());

}  // namespace base
