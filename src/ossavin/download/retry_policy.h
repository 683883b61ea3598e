#pragma once
// Which download failures deserve another attempt, and the attempt loop with
// exponential back-off that honours a server's Retry-After (capped at 30 s).

#include "ossavin/download/download_context.h"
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
    using Sleeper = RetrySleeper;

    // The URL-loading code of a cancelled transfer.
    static constexpr int kURLCancelledCode = -999;
    // The file-error code of an operation the user cancelled.
    static constexpr int kUserCancelledCode = 3072;
    // The domain of file errors (base::fs::FileError, ModelFileError).
    static constexpr const char* kFileErrorDomain = "NSCocoaErrorDomain";

    // The one table of failures that deserve another attempt, for files and
    // listings alike: passing network failures, rate limits (429, 503), HTTP
    // 408 and 5xx, stalls and artifacts that failed validation.
    static bool isRetryable(const std::exception_ptr& error);
    static bool isCancellation(const std::exception_ptr& error);

    // The error of a hub answer whose status is not 2xx, nothing for a
    // success: 429 and 503 are rate limits (with the server's Retry-After as
    // a hint), any other status fails `subject` with an HttpStatusError.
    // `activity` names what was going on ("listing files in d").
    static std::exception_ptr statusFailure(const platform::HttpResponseHead& head, const std::string& subject,
                                            const std::string& activity);

    // The longest wait a server's Retry-After can ask for.
    static constexpr double kMaxServerDelay = 30.0;

    // Runs operation(attempt) for attempt = 1, 2, ... until it returns, the
    // error is not retryable, or maxAttempts (>= 1) is reached. Between
    // attempts it logs a warning through the context and waits
    // max(minBackoff * 2^(attempt-1), min(hint, 30)) with its sleeper.
    template <class F>
    static auto withRetry(const DownloadContext& context, const std::string& label, int maxAttempts, double minBackoff,
                          F&& operation) -> std::invoke_result_t<F&, int> {
        const DownloadLogger logger = context.downloadLogger();
        return run(label, maxAttempts, minBackoff, operation, [&](double seconds, const std::string& message) {
            logger.warning(message);
            context.sleep(seconds);
        });
    }

    // The same with a logger of the caller's and a cancellable sleep.
    template <class F>
    static auto withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                          F&& operation) -> std::invoke_result_t<F&, int> {
        return run(label, maxAttempts, minBackoff, operation, [&](double seconds, const std::string& message) {
            logger.warning(message);
            sleep(seconds);
        });
    }

    // The default sleeper: base::sleepFor on the continuous clock.
    static void sleep(double seconds);

private:
    // Logs the retry line, then waits the given seconds.
    using Wait = std::function<void(double seconds, const std::string& message)>;

    template <class F>
    static auto run(const std::string& label, int maxAttempts, double minBackoff, F& operation, const Wait& wait)
        -> std::invoke_result_t<F&, int> {
        if (maxAttempts < 1) throw std::invalid_argument("withRetry: maxAttempts must be at least 1");
        for (int attempt = 1;; ++attempt) {
            std::exception_ptr failure;
            try {
                return operation(attempt);
            } catch (...) {
                failure = std::current_exception();
            }
            waitBeforeRetry(label, attempt, maxAttempts, minBackoff, failure, wait);
        }
    }

    // Unwraps a hint; rethrows when no further attempt follows, else waits.
    static void waitBeforeRetry(const std::string& label, int attempt, int maxAttempts, double minBackoff,
                                std::exception_ptr failure, const Wait& wait);
};

}  // namespace ossavin
