#pragma once
// base::Executor: somewhere to run short jobs one at a time on one thread,
// in posting order. Coroutines (coroutine.h) resume on their executor. The
// application's executor is its GUI thread; tests use ManualExecutor.

#include <functional>

namespace base {

class Executor {
public:
    virtual ~Executor() = default;

    // Queues job to run later on the executor's thread, after every job
    // posted before it and never inside post() itself. Safe from any thread.
    // Jobs must not block. An executor that shuts down may destroy queued
    // jobs without running them.
    virtual void post(std::function<void()> job) = 0;
};

}  // namespace base
