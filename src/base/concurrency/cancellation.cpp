/*
 * Keeps one stop token per thread, which scopes swap in and put back and the checks read.
 */
#include "base/concurrency/cancellation.h"

#include <utility>

namespace base {

namespace {
thread_local std::stop_token current;
}

std::stop_token currentStopToken() noexcept { return current; }

bool isCancelled() noexcept { return current.stop_requested(); }

void checkCancellation() {
    if (current.stop_requested()) throw CancellationError();
}

StopTokenScope::StopTokenScope(std::stop_token token) noexcept : previous_(std::exchange(current, std::move(token))) {}

// Restores into the destroying thread's token, so scopes must end on the thread that made them,
// innermost first.
StopTokenScope::~StopTokenScope() { current = std::move(previous_); }

namespace detail {
void setCurrentStopToken(std::stop_token token) noexcept { current = std::move(token); }
}  // namespace detail

}  // namespace base
