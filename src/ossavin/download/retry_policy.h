#pragma once
// Which download failures deserve another attempt, and the attempt loop with
// exponential back-off that honours a server's Retry-After (capped at 30 s).

#include "ossavin/download/download_types.h"
#include "ossavin/shared/app_logger.h"

#include <exception>
#include <functional>
#include <string>
#include <type_traits>

namespace ossavin {

// Thrown by an attempt whose response carried a usable Retry-After. withRetry
// always unwraps it: callers see the underlying error.
class RetryAfterHint : public base::Error {
public:
    RetryAfterHint(std::exception_ptr underlying, double retryAfter);
    const std::exception_ptr& underlying() const noexcept { return cause(); }
    double retryAfter() const noexcept { return retryAfter_; }

private:
    double retryAfter_;
};

class RetryPolicy {
public:
    // Waits the given number of seconds; throws when cancelled.
    using Sleeper = std::function<void(double seconds)>;

    static bool isRetryable(const std::exception_ptr& error);
    static bool isCancellation(const std::exception_ptr& error);

    // The longest wait a server's Retry-After can ask for.
    static constexpr double kMaxServerDelay = 30.0;

    // Runs operation(attempt) for attempt = 1, 2, ... until it returns, the
    // error is not retryable, or maxAttempts (>= 1) is reached. Between
    // attempts it logs a warning and sleeps max(minBackoff * 2^(attempt-1),
    // min(hint, 30)). The default sleeper is a cancellable sleep.
    template <class F>
    static auto withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                          F&& operation, const Sleeper& sleeper = {}) -> std::invoke_result_t<F&, int> {
        if (maxAttempts < 1) throw std::invalid_argument("withRetry: maxAttempts must be at least 1");
        for (int attempt = 1;; ++attempt) {
            std::exception_ptr failure;
            try {
                return operation(attempt);
            } catch (...) {
                failure = std::current_exception();
            }
            waitBeforeRetry(label, attempt, maxAttempts, minBackoff, logger, failure, sleeper);
        }
    }

    // The default sleeper: base::sleepFor on the continuous clock.
    static void sleep(double seconds);

private:
    // Unwraps a hint; rethrows when no further attempt follows, else logs and sleeps.
    static void waitBeforeRetry(const std::string& label, int attempt, int maxAttempts, double minBackoff,
                                const AppLogger& logger, std::exception_ptr failure, const Sleeper& sleeper);
};

}  // namespace ossavin
