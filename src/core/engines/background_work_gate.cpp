/*
 * Keeps the two counts in step with the parked waiters: the last endBackground() hands back what
 * resumeWhenBackgroundIdle() stored.
 */
#include "core/engines/background_work_gate.h"

namespace vantoril::core {

bool BackgroundWorkGate::beginBackground() noexcept {
    if (foregroundCount_ != 0) return false;
    ++backgroundCount_;
    return true;
}

std::vector<BackgroundWorkGate::Continuation> BackgroundWorkGate::endBackground() {
    if (backgroundCount_ > 0) --backgroundCount_;
    if (backgroundCount_ != 0) return {};
    // The exchange empties the list, so a waiter is handed out only once.
    return std::exchange(idleWaiters_, {});
}

void BackgroundWorkGate::resumeWhenBackgroundIdle(Continuation continuation) {
    if (backgroundCount_ == 0) {
        continuation.resume();
        return;
    }
    idleWaiters_.push_back(std::move(continuation));
}

}  // namespace vantoril::core
