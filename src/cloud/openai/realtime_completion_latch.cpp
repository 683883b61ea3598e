/*
 * Both outcomes go through settle(), which stores the first one under the mutex and wakes the
 * waiters.
 */
#include "cloud/openai/realtime_completion_latch.h"

namespace vantoril::cloud {

void RealtimeCompletionLatch::succeed(std::string transcript) { settle(std::move(transcript)); }

void RealtimeCompletionLatch::fail(std::exception_ptr error) { settle(std::move(error)); }

void RealtimeCompletionLatch::settle(std::variant<std::string, std::exception_ptr> terminal) {
    {
        std::lock_guard lock(mutex_);
        if (terminal_) return;
        terminal_ = std::move(terminal);
    }
    settled_.notify_all();
}

std::optional<std::string> RealtimeCompletionLatch::wait(std::optional<std::chrono::duration<double>> limit) {
    std::unique_lock lock(mutex_);
    // Checking the stored outcome covers a settlement that came before the wait as well as
    // spurious wakeups.
    const auto ready = [this] { return terminal_.has_value(); };
    if (!limit) {
        settled_.wait(lock, ready);
    } else if (!settled_.wait_for(lock, *limit, ready)) {
        return std::nullopt;
    }
    if (const auto* error = std::get_if<std::exception_ptr>(&*terminal_)) std::rethrow_exception(*error);
    // The text is copied out, so a repeated wait() gets the same result.
    return std::get<std::string>(*terminal_);
}

}  // namespace vantoril::cloud
