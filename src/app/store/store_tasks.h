#pragma once
// The store's long-lived work: coroutines on the GUI executor that the store
// owns. Every task started here is tracked until it ends, so the store can
// cancel them all and wait for each to finish before it goes away; a task
// body that wakes after that finds its StoreLifetime expired and does
// nothing.

#include <cstddef>
#include <memory>
#include <vector>

#include "base/concurrency/coroutine.h"
#include "base/concurrency/executor.h"

namespace vantoril::app {

// Held weakly by task bodies: expired once the store is being destroyed.
using StoreLifetime = std::weak_ptr<const void>;

class StoreTask {
public:
    explicit StoreTask(base::Async<void> body) : body_(std::move(body)) {}

    void cancel() noexcept { body_.cancel(); }
    bool isCancelled() const noexcept { return body_.isCancelled(); }
    bool isDone() const { return body_.isDone(); }

    // Returns once task has ended, whatever its outcome; its error is dropped.
    static base::Async<void> waitUntilDone(std::shared_ptr<StoreTask> task);

private:
    friend class StoreTaskSet;
    base::Async<void> body_;
};

class StoreTaskSet {
public:
    explicit StoreTaskSet(base::Executor& executor) : executor_(executor) {}
    // Cancels whatever still runs; the bodies end on their own executor.
    ~StoreTaskSet() { cancelAll(); }
    StoreTaskSet(const StoreTaskSet&) = delete;
    StoreTaskSet& operator=(const StoreTaskSet&) = delete;

    // Starts body on the executor (its first step runs in a later job).
    std::shared_ptr<StoreTask> start(base::Async<void> body);
    // Starts body and runs it now, on the executor's thread, until its first
    // wait.
    std::shared_ptr<StoreTask> startNow(base::Async<void> body);

    void cancelAll();

    // Cancels every task, including tasks started while it waits, and
    // returns once each has ended. Their errors are dropped.
    base::Async<void> cancelAndWaitAll();

    // Tasks started and not yet ended.
    std::size_t runningCount() const;

private:
    void forgetFinished();

    base::Executor& executor_;
    std::vector<std::shared_ptr<StoreTask>> tasks_;
};

}  // namespace vantoril::app
