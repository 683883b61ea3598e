#pragma once
// Cooperative cancellation. Every thread has a current stop token: inside a
// base::Task or TaskGroup child it is that task's token, inside a base::Async
// coroutine it is the coroutine's token, elsewhere it is an empty token that
// never stops. Long work polls it (isCancelled, checkCancellation) or waits
// on it (sleepFor, cancellableWait, AsyncChannel::next).

#include <condition_variable>
#include <cstddef>
#include <stop_token>

#include "base/error/error.h"

namespace base {

// The current thread's stop token (empty outside tasks and coroutines).
std::stop_token currentStopToken() noexcept;

// True when the current token has been asked to stop.
bool isCancelled() noexcept;

// Throws base::CancellationError when the current token has been asked to stop.
void checkCancellation();

// How many steps a loop over long input (a text of millions of characters)
// runs between two checks: a check reads the thread's token, a step costs
// far less.
inline constexpr std::size_t kStepsBetweenCancellationChecks = 4096;

// checkCancellation() on step 0 and every `every` steps after it.
inline void checkCancellationEvery(std::size_t step, std::size_t every = kStepsBetweenCancellationChecks) {
    if (step % every == 0) checkCancellation();
}

// Makes token the current one for the lifetime of the scope, then restores
// the previous one. Tasks, task groups and coroutines set it themselves;
// executors that run work for others may use it to isolate jobs.
class StopTokenScope {
public:
    explicit StopTokenScope(std::stop_token token) noexcept;
    ~StopTokenScope();
    StopTokenScope(const StopTokenScope&) = delete;
    StopTokenScope& operator=(const StopTokenScope&) = delete;

private:
    std::stop_token previous_;
};

// Waits on cv until pred() holds, like cv.wait(lock, pred), but wakes when
// the current token is asked to stop and then throws CancellationError
// (also when it is already stopped and pred() is false). lock must be held
// on entry and is held again on return or throw. Whoever makes pred() true
// must change its state under the same mutex and then notify cv.
template <class Lock, class Predicate>
void cancellableWait(std::condition_variable_any& cv, Lock& lock, Predicate pred) {
    if (!cv.wait(lock, currentStopToken(), pred)) {
        throw CancellationError();
    }
}

namespace detail {
// Requests stop on a source; used to link a child's source to a parent token.
struct RequestStop {
    std::stop_source source;
    void operator()() noexcept { source.request_stop(); }
};
using StopLink = std::stop_callback<RequestStop>;

// Replaces the current token without restoring it later; for coroutine
// resumption, whose surrounding job restores the token with a StopTokenScope.
void setCurrentStopToken(std::stop_token token) noexcept;
}  // namespace detail

}  // namespace base
