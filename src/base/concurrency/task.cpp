/*
 * Holds a task's outcome behind one mutex: complete() publishes it once the work ends, then wakes
 * blocked waiters and runs the callbacks queued by whenDone().
 */
#include "base/concurrency/task.h"

namespace base::detail {

TaskCore::TaskCore(bool inherit) {
    if (!inherit) return;
    const std::stop_token parent = currentStopToken();
    if (parent.stop_possible()) parentLink_.emplace(parent, RequestStop{stop_});
}

bool TaskCore::isDone() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void TaskCore::waitDone() const {
    std::unique_lock lock(mutex_);
    doneChanged_.wait(lock, [&] { return done_; });
}

void TaskCore::whenDone(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (!done_) {
            whenDone_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void TaskCore::complete(std::exception_ptr error) {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        done_ = true;
        // Taken under the lock that sets done_, so a concurrent whenDone() either lands in this
        // batch or sees done_ and runs fn itself.
        callbacks.swap(whenDone_);
    }
    doneChanged_.notify_all();
    // Run unlocked, so a callback can call isDone() or whenDone() without deadlocking.
    for (auto& fn : callbacks) fn();
}

void TaskCore::rethrowIfFailed() const {
    // done_ was set under the mutex after error_; waitDone ordered us after it.
    if (error_) std::rethrow_exception(error_);
}

void joinOrDetach(std::thread& thread) noexcept {
    if (!thread.joinable()) return;
    // Joining the current thread would throw, which noexcept turns into std::terminate.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace base::detail
