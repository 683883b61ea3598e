#include "app/views/removal_click_guard.h"

#include <algorithm>

namespace vantoril::app {

void RemovalClickGuard::removed(std::uint64_t pressTime, Clock::time_point handledAt, std::uint64_t shownRows) {
    removalPress_ = pressTime;
    removalHandled_ = handledAt;
    removalRows_ = shownRows;
    drawnAt_.reset();
}

void RemovalClickGuard::rowsDrawn(std::uint64_t rows, Clock::time_point drawnAt) {
    if (removalPress_ && rows > removalRows_ && !drawnAt_) drawnAt_ = drawnAt;
}

bool RemovalClickGuard::ignores(std::uint64_t pressTime, Clock::time_point handledAt,
                                std::chrono::milliseconds interval) const {
    // An earlier time is a clock that started again (the window system's
    // wraps after 49 days): nothing is known about that click.
    if (!removalPress_ || pressTime < *removalPress_) return false;
    // Rows not drawn yet when this click is handled are drawn later still.
    const Clock::time_point drawn = drawnAt_.value_or(handledAt);
    const auto lag = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(drawn - removalHandled_),
                              std::chrono::milliseconds(0));
    return std::chrono::milliseconds(static_cast<std::int64_t>(pressTime - *removalPress_)) < interval + lag;
}

}  // namespace vantoril::app
