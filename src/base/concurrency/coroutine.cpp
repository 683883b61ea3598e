#include "base/concurrency/coroutine.h"

#include <atomic>

namespace base::detail {

void resumeOn(Executor& executor, PendingResume pending) {
    executor.post([pending = std::move(pending)] {
        // The coroutine makes its own token current; the scope puts the
        // executor's back when it suspends or ends.
        StopTokenScope scope{std::stop_token{}};
        pending.resume();
    });
}

struct SleepAwaiter::Shared {
    Executor* executor = nullptr;
    std::coroutine_handle<> handle;
    Clock* clock = nullptr;
    Clock::TimerId timer = 0;
    // Whoever flips this first (timer or cancellation) resumes the coroutine.
    std::atomic<bool> claimed{false};
    bool cancelled = false;
};

void SleepAwaiter::OnStop::operator()() noexcept {
    if (shared->claimed.exchange(true)) return;
    shared->cancelled = true;
    shared->clock->cancelTimer(shared->timer);
    resumeOn(*shared->executor, shared->handle);
}

bool SleepAwaiter::await_suspend(std::coroutine_handle<> h, const AsyncContext& c) {
    if (c.token.stop_requested()) {
        cancelledEarly_ = true;
        return false;
    }
    if (duration_ <= Clock::Duration::zero()) return false;
    shared_ = std::make_shared<Shared>();
    shared_->executor = c.executor;
    shared_->handle = h;
    shared_->clock = clock_;
    std::shared_ptr<Shared> shared = shared_;
    shared_->timer = clock_->startTimer(addSaturating(clock_->now(), duration_), [shared] {
        if (!shared->claimed.exchange(true)) resumeOn(*shared->executor, shared->handle);
    });
    // Runs at once (posting the resume) when the token stopped meanwhile.
    onStop_ = std::make_unique<std::stop_callback<OnStop>>(c.token, OnStop{shared_});
    return true;
}

void SleepAwaiter::await_resume() {
    onStop_.reset();
    if (cancelledEarly_ || (shared_ && shared_->cancelled)) throw CancellationError();
}

}  // namespace base::detail
