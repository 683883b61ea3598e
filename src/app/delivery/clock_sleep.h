#pragma once
// A sleep for the delivery services' replaceable environments: waits on the
// given clock without blocking the executor; a cancellation ends it early
// and is not reported, so the caller carries on as after a normal wake.

#include "base/concurrency/coroutine.h"
#include "base/time/clock.h"

namespace vantoril::app {

base::Async<void> sleepQuietly(base::Clock* clock, base::Clock::Duration duration);

}  // namespace vantoril::app
