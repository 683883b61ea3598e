/*
 * The first resume stores its result and wakes the waiter. A flag of its own marks the resolution,
 * because a null result already stands for success.
 */
#include "capture/system/system_audio_start_completion.h"

namespace vantoril::capture {

bool SystemAudioStartCompletion::resume(std::exception_ptr result) {
    {
        std::lock_guard guard(lock_);
        if (isResolved_) return false;
        isResolved_ = true;
        result_ = std::move(result);
    }
    resolved_.notify_all();
    return true;
}

void SystemAudioStartCompletion::wait() {
    std::unique_lock guard(lock_);
    resolved_.wait(guard, [&] { return isResolved_; });
    if (result_) std::rethrow_exception(result_);
}

}  // namespace vantoril::capture
