/*
 * Sorts download failures into retryable and final ones and computes the wait between attempts.
 * statusFailure turns an HTTP status into an error, wrapped in a RetryAfterHint when the server
 * named a delay. The attempt loop in the header hands each failure to waitBeforeRetry, which
 * unwraps the hint, asks isRetryable, and either rethrows or waits. isCancellation is a separate
 * test that follows the chain of causes.
 */
#include "ossavin/download/retry_policy.h"

#include "base/concurrency/sleep.h"
#include "base/format/fixed_format.h"
#include "base/time/clock.h"
#include "ossavin/download/hf_client.h"
#include "platform/http/http_error.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

namespace ossavin {

// The header writes the code as a plain number and isCancellation compares against it, so the
// build stops if the two drift apart.
static_assert(RetryPolicy::kURLCancelledCode == static_cast<int>(platform::HttpError::Code::cancelled));

RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : base::Error("Ossavin.RetryPolicy.RetryAfterHint", "retryAfterHint", 0, base::describe(underlying), underlying),
      retryAfter_(retryAfter) {}

bool RetryPolicy::isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const platform::HttpError& e) {
        using C = platform::HttpError::Code;
        // A cancelled transfer falls into the default branch, so it is not started again.
        switch (e.kind()) {
            case C::timedOut:
            case C::cannotConnectToHost:
            case C::cannotFindHost:
            case C::networkConnectionLost:
            case C::notConnectedToInternet:
            case C::dnsLookupFailed:
            case C::secureConnectionFailed:
            case C::resourceUnavailable: return true;
            default: return false;
        }
    } catch (const DownloadError& e) {
        switch (e.kind()) {
            case DownloadError::Kind::rateLimited:
            case DownloadError::Kind::stalled:
            case DownloadError::Kind::invalidArtifact: return true;
            case DownloadError::Kind::downloadFailed: {
                // A failure without an HTTP status is final, as is one like 404; 408 and 500 to
                // 599 are tried again.
                const auto status = e.httpStatus();
                return status && (*status == 408 || (*status >= 500 && *status <= 599));
            }
            default: return false;
        }
    } catch (...) {
        // A RetryAfterHint that is still wrapped also ends here, which is why waitBeforeRetry
        // unwraps before asking.
        return false;
    }
}

std::exception_ptr RetryPolicy::statusFailure(const platform::HttpResponseHead& head, const std::string& subject,
                                              const std::string& activity) {
    const int status = head.status;
    if (status >= 200 && status <= 299) return nullptr;
    if (status == 429 || status == 503) {
        auto error = std::make_exception_ptr(DownloadError::rateLimited(
            status, "Rate limited while " + activity + " (HTTP " + std::to_string(status) + ")"));
        if (auto wait = HFClient::retryAfter(head)) return std::make_exception_ptr(RetryAfterHint(error, *wait));
        return error;
    }
    return std::make_exception_ptr(
        DownloadError::downloadFailed(subject, std::make_exception_ptr(HttpStatusError(status))));
}

bool RetryPolicy::isCancellation(const std::exception_ptr& error) {
    // Addresses of the errors already seen; meeting one again ends the walk, so a chain of causes
    // that loops cannot run forever.
    std::unordered_set<const void*> visited;
    std::exception_ptr current = error;
    while (current) {
        try {
            std::rethrow_exception(current);
        } catch (const base::CancellationError&) {
            return true;
        } catch (const base::Error& e) {
            if (!visited.insert(&e).second) return false;
            // A code is compared together with its domain, since the same number may mean
            // something else in another domain.
            if (e.domain() == platform::HttpError::kDomain && e.code() == kURLCancelledCode) return true;
            if (e.domain() == kFileErrorDomain && e.code() == kUserCancelledCode) return true;
            current = e.cause();
        } catch (...) {
            return false;
        }
    }
    return false;
}

void RetryPolicy::sleep(double seconds) { base::sleepFor(base::secondsToDuration(seconds)); }

void RetryPolicy::waitBeforeRetry(const std::string& label, int attempt, int maxAttempts, double minBackoff,
                                  std::exception_ptr failure, const Wait& wait) {
    std::exception_ptr error = failure;
    double hinted = 0;
    try {
        std::rethrow_exception(failure);
    } catch (const RetryAfterHint& hint) {
        error = hint.underlying();
        // A server asking for 120 seconds is held to 30.
        hinted = std::min(hint.retryAfter(), kMaxServerDelay);
    } catch (...) {}
    // Decided before any waiting, so the last attempt fails at once. The unwrapped error is
    // thrown, and callers do not see the hint.
    if (attempt >= maxAttempts || !isRetryable(error)) std::rethrow_exception(error);

    // Attempts count from 1, so a minBackoff of 1 gives 1, 2, 4 seconds. The cap applies to the
    // server's hint only: at attempt 3 a hint of 10 wins over 4, and a later back-off may exceed
    // 30.
    const double backoff = minBackoff * std::pow(2.0, attempt - 1);
    const double delay = std::max(backoff, hinted);
    // Most descriptions are sentences with their own full stop; one is
    // added only where it is missing.
    std::string reason = base::describe(error);
    if (reason.empty() || std::string_view(".!?").find(reason.back()) == std::string_view::npos) reason += '.';
    std::string message = "Download attempt " + std::to_string(attempt) + " for " + label + " failed: " + reason +
                          " Retrying in " + base::format::sprintf("%.1f", delay) + "s";
    if (backoff < hinted) message += " (server Retry-After)";
    message += ".";
    // Runs outside the try block of the attempt loop, so an exception thrown while waiting ends
    // the retries.
    wait(delay, message);
}

}  // namespace ossavin
