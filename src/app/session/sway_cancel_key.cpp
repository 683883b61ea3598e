/*
 * Remembers whether Escape should be bound and posts the matching sway commands when that changes,
 * holding the mutex across the post so that the queue receives them in the order the flag changed.
 */
#include "app/session/sway_cancel_key.h"

#include "app/session/shortcut_route_status.h"

namespace vantoril::app {

SwayCancelKey::SwayCancelKey(platform::sway::SwayCommandQueue& queue, std::filesystem::path executable)
    : queue_(queue), executable_(std::move(executable)) {}

SwayCancelKey::~SwayCancelKey() { setBound(false); }

void SwayCancelKey::setBound(bool bound) {
    std::lock_guard lock(mutex_);
    if (bound == bound_) return;
    bound_ = bound;
    queue_.post(bound ? swayCancelBinding(executable_) : swayCancelUnbinding());
}

void SwayCancelKey::restore() {
    std::lock_guard lock(mutex_);
    if (bound_) queue_.post(swayCancelBinding(executable_));
}

}  // namespace vantoril::app
