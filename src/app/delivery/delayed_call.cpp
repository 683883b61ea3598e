/*
 * Arms a clock timer that posts a job to the executor, and the job runs the stored function if it
 * is still there. Timer and job hold the shared state weakly, so destroying the owner frees the
 * function.
 */
#include "app/delivery/delayed_call.h"

#include <utility>

namespace vantoril::app {

// Only the executor's thread reads or changes the call; the timer thread
// only posts a job that holds this.
struct DelayedCall::Shared {
    std::function<void()> call;
};

DelayedCall::DelayedCall(base::Clock& clock, base::Executor& executor, base::Clock::Duration delay,
                         std::function<void()> call)
    : clock_(&clock), shared_(std::make_shared<Shared>(Shared{std::move(call)})) {
    std::weak_ptr<Shared> weak = shared_;
    base::Executor* target = &executor;
    timer_ = clock.startTimer(base::addSaturating(clock.now(), delay), [weak, target] {
        target->post([weak] {
            std::shared_ptr<Shared> shared = weak.lock();
            if (!shared || !shared->call) return;
            // Taken out before it runs, so pending() is already false inside the call, and the
            // function stays alive even if it cancels its own DelayedCall.
            std::function<void()> call = std::exchange(shared->call, nullptr);
            call();
        });
    });
}

DelayedCall::~DelayedCall() { cancel(); }

void DelayedCall::cancel() {
    clock_->cancelTimer(timer_);
    // Covers a job that was posted before the timer was cancelled.
    shared_->call = nullptr;
}

bool DelayedCall::pending() const { return static_cast<bool>(shared_->call); }

std::function<std::shared_ptr<void>(base::Clock::Duration, std::function<void()>)> delayedCalls(
    base::Clock& clock, base::Executor* executor) {
    if (!executor) return nullptr;
    return [&clock, executor](base::Clock::Duration delay, std::function<void()> call) {
        // The shared_ptr<void> still runs ~DelayedCall, so dropping the last handle cancels the
        // call.
        return std::make_shared<DelayedCall>(clock, *executor, delay, std::move(call));
    };
}

}  // namespace vantoril::app
