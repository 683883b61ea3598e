#include "base/concurrency/manual_executor.h"

#include <utility>

#include "base/concurrency/cancellation.h"

namespace base {

ManualExecutor::~ManualExecutor() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
}

void ManualExecutor::post(std::function<void()> job) {
    // Notify while holding the lock: a thread posting the last job of a test
    // must be done with the executor before the destructor can take the lock.
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    posted_.notify_all();
}

bool ManualExecutor::runOne() {
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    StopTokenScope scope{std::stop_token{}};
    job();
    return true;
}

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto giveUp = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (runOne()) continue;
        std::unique_lock lock(mutex_);
        if (!posted_.wait_until(lock, giveUp, [&] { return !jobs_.empty(); })) return done();
    }
    return true;
}

std::size_t ManualExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

}  // namespace base
