/*
 * Starts coroutines, keeps a shared pointer to each and ends them together. Both start functions
 * drop finished entries first, so the list does not grow with every task ever started.
 */
#include "app/store/store_tasks.h"

#include <algorithm>

namespace vantoril::app {

base::Async<void> StoreTask::waitUntilDone(std::shared_ptr<StoreTask> task) {
    if (!task) co_return;
    try {
        co_await task->body_;
    } catch (...) {
        // The task's own failure is not its waiter's.
    }
}

std::shared_ptr<StoreTask> StoreTaskSet::start(base::Async<void> body) {
    forgetFinished();
    auto task = std::make_shared<StoreTask>(std::move(body));
    task->body_.start(executor_);
    tasks_.push_back(task);
    return task;
}

std::shared_ptr<StoreTask> StoreTaskSet::startNow(base::Async<void> body) {
    forgetFinished();
    auto task = std::make_shared<StoreTask>(std::move(body));
    // Tracked before it runs: its first steps may start other tasks.
    tasks_.push_back(task);
    task->body_.startNow(executor_);
    return task;
}

void StoreTaskSet::cancelAll() {
    for (auto& task : tasks_) task->cancel();
}

base::Async<void> StoreTaskSet::cancelAndWaitAll() {
    // A body may start another task while it winds down, so the rounds repeat until nothing
    // unfinished is left. A task of this set must not await this call, as it would wait for its
    // own end.
    for (;;) {
        forgetFinished();
        if (tasks_.empty()) co_return;
        // The copy keeps the iteration valid when `tasks_` changes during a wait.
        std::vector<std::shared_ptr<StoreTask>> waiting = tasks_;
        // All are cancelled before the first wait, so they can wind down side by side.
        for (auto& task : waiting) task->cancel();
        for (auto& task : waiting) {
            try {
                co_await task->body_;
            } catch (...) {
                // A task's own failure or cancellation is not the caller's.
            }
        }
    }
}

std::size_t StoreTaskSet::runningCount() const {
    return static_cast<std::size_t>(
        std::count_if(tasks_.begin(), tasks_.end(), [](const auto& task) { return !task->isDone(); }));
}

void StoreTaskSet::forgetFinished() {
    std::erase_if(tasks_, [](const auto& task) { return task->isDone(); });
}

}  // namespace vantoril::app
