#pragma once
// Bounds a language model's answer by a time limit: whichever comes first,
// the answer or the limit, decides, and the other side is cancelled.

#include <string>

#include "base/concurrency/coroutine.h"
#include "base/error/error.h"
#include "base/time/clock.h"

namespace vantoril::app {

// The time limit passed before the model answered.
class DictationCleanupTimeout : public base::Error {
public:
    DictationCleanupTimeout();
};

struct DictationCleanupTimeoutRace {
    DictationCleanupTimeoutRace() = delete;

    // The response's text when it ends first; its error when it fails first;
    // DictationCleanupTimeout when `timeout` passes first on `clock`. The
    // response is cancelled either way before this returns; cancelling the
    // caller cancels both sides and ends with the cancellation.
    static base::Async<std::string> value(base::Async<std::string> response, base::Clock::Duration timeout,
                                          base::Clock& clock);
};

}  // namespace vantoril::app
