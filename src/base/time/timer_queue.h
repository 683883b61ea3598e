#pragma once
// Internal: the deadline-ordered timer list shared by the real clocks' timer
// thread and ManualClock. Not thread-safe; the owner locks around it.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time/clock.h"

namespace base::detail {

class TimerQueue {
public:
    struct Due {
        Clock::Instant deadline;
        std::function<void()> fire;
    };

    Clock::TimerId add(Clock::Instant deadline, std::function<void()> fire);
    bool remove(Clock::TimerId id);
    // The earliest deadline, if any timer is pending.
    std::optional<Clock::Instant> nextDeadline() const;
    // Every pending deadline, earliest first.
    std::vector<Clock::Instant> deadlines() const;
    // Takes out the earliest timer if its deadline is at or before now.
    std::optional<Due> popDue(Clock::Instant now);
    std::size_t size() const { return byId_.size(); }
    void clear();

private:
    using Key = std::pair<Clock::Instant, Clock::TimerId>;
    std::map<Key, std::function<void()>> byDeadline_;
    std::unordered_map<Clock::TimerId, Clock::Instant> byId_;
    Clock::TimerId nextId_ = 1;
};

}  // namespace base::detail
