/*
 * Runs at most one progress session at a time over a channel that callers read from. The mutex
 * covers the channel and the active flag together, so a report cannot slip in after the final
 * value. Ending a session drops the channel, and the next ensureSession opens a fresh one.
 */
#include "ossavin/shared/progress_emitter.h"

#include <algorithm>
#include <cmath>

namespace ossavin {

// The caller holds mutex_. A running session is returned as it is, without a second 0.0.
ProgressEmitter::Stream ProgressEmitter::startSessionLocked() {
    if (continuation_) return *continuation_;
    Stream stream(base::BufferingPolicy::unbounded());
    continuation_ = stream;
    isActive_ = true;
    // The unbounded buffer keeps this value until the caller starts reading.
    stream.yield(0.0);
    return stream;
}

ProgressEmitter::Stream ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    return startSessionLocked();
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !continuation_) return;
    // NaN is no fraction of anything; it reports no progress.
    const double clamped = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
    continuation_->yield(clamped);
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    if (continuation_) {
        continuation_->yield(1.0);
        continuation_->finish();
    }
    continuation_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (continuation_) continuation_->finish(std::move(error));
    continuation_.reset();
    isActive_ = false;
}

}  // namespace ossavin
