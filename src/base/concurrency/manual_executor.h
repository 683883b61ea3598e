#pragma once
// base::ManualExecutor: an executor whose jobs run only when the test asks,
// on the thread that asks. Each job runs with an empty current stop token.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/concurrency/executor.h"

namespace base {

class ManualExecutor : public Executor {
public:
    ManualExecutor() = default;
    // Destroys queued jobs without running them.
    ~ManualExecutor() override;

    void post(std::function<void()> job) override;

    // Runs the oldest queued job; false when none was queued.
    bool runOne();

    // Runs jobs until the queue is empty, including jobs that the jobs post.
    // Returns how many ran.
    std::size_t runUntilIdle();

    // Runs jobs until done() holds, checking it before each job and waiting
    // for posts from other threads when the queue is empty. Returns true
    // once done() holds; false when timeout of real time passes first (a
    // safety net for tests, not a time measure).
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Number of queued jobs.
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace base
