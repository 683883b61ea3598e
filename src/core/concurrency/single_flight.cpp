#include "core/concurrency/single_flight.h"

#include <optional>
#include <stop_token>

#include "base/concurrency/cancellation.h"

namespace vantoril::core::single_flight_detail {

namespace {

struct CallOnCancel {
    const std::function<void()>* onCancel;
    void operator()() noexcept {
        try {
            (*onCancel)();
        } catch (...) {
            // A cancellation request has nowhere to report a failure.
        }
    }
};

}  // namespace

void waitUnderCancellationHandler(const base::Task<void>& task, const std::function<void()>& onCancel,
                                  const std::function<void()>& watching) {
    // The callback runs at once when the token is already stopped, or later
    // on the thread that requests the stop; its destructor waits for a run in
    // progress, so onCancel outlives every call.
    std::stop_callback<CallOnCancel> handler(base::currentStopToken(), CallOnCancel{&onCancel});
    if (watching) watching();
    try {
        task.wait();
    } catch (...) {
        // The outcome is read again by the caller.
    }
}

}  // namespace vantoril::core::single_flight_detail
