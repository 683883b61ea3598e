#pragma once
// A function run once on an executor after a delay on a clock, for the
// delivery services' timed follow-ups (releasing the cue output, giving the
// user's clipboard back). A plain timer and a posted job, no coroutine: a
// cancelled or abandoned call leaves nothing behind, even when its executor
// drops the posted job without running it.
//
// Create, cancel and destroy it on the executor's thread.

#include <functional>
#include <memory>

#include "base/concurrency/executor.h"
#include "base/time/clock.h"

namespace vantoril::app {

class DelayedCall {
public:
    // Runs call on executor once delay has passed on clock, unless cancelled
    // first. The clock and executor must outlive this object.
    DelayedCall(base::Clock& clock, base::Executor& executor, base::Clock::Duration delay, std::function<void()> call);
    ~DelayedCall();
    DelayedCall(const DelayedCall&) = delete;
    DelayedCall& operator=(const DelayedCall&) = delete;

    // The call never runs after this; its function is destroyed at once.
    void cancel();
    // True until the call has run or was cancelled.
    bool pending() const;

private:
    struct Shared;
    base::Clock* clock_;
    base::Clock::TimerId timer_ = 0;
    std::shared_ptr<Shared> shared_;
};

// The text insertion's "later" over DelayedCall; absent without an executor
// (the user's clipboard is then neither kept nor given back).
std::function<std::shared_ptr<void>(base::Clock::Duration, std::function<void()>)> delayedCalls(
    base::Clock& clock, base::Executor* executor);

}  // namespace vantoril::app
