/*
 * Keeps pending timers in two maps that must change together: byDeadline_ orders them for firing,
 * and byId_ finds a timer's deadline for removal. Ids rise with each add, so timers with equal
 * deadlines come out in the order added.
 */
#include "base/time/timer_queue.h"

namespace base::detail {

Clock::TimerId TimerQueue::add(Clock::Instant deadline, std::function<void()> fire) {
    const Clock::TimerId id = nextId_++;
    byDeadline_.emplace(Key{deadline, id}, std::move(fire));
    byId_.emplace(id, deadline);
    return id;
}

bool TimerQueue::remove(Clock::TimerId id) {
    auto it = byId_.find(id);
    if (it == byId_.end()) return false;
    // The key needs the deadline held in byId_, so that entry is erased only afterwards.
    byDeadline_.erase(Key{it->second, id});
    byId_.erase(it);
    return true;
}

std::optional<Clock::Instant> TimerQueue::nextDeadline() const {
    if (byDeadline_.empty()) return std::nullopt;
    return byDeadline_.begin()->first.first;
}

std::vector<Clock::Instant> TimerQueue::deadlines() const {
    std::vector<Clock::Instant> all;
    all.reserve(byDeadline_.size());
    for (const auto& [key, fire] : byDeadline_) all.push_back(key.first);
    return all;
}

std::optional<TimerQueue::Due> TimerQueue::popDue(Clock::Instant now) {
    if (byDeadline_.empty()) return std::nullopt;
    auto first = byDeadline_.begin();
    if (first->first.first > now) return std::nullopt;
    Due due{first->first.first, std::move(first->second)};
    // The id is read through first, so this must come before first is erased.
    byId_.erase(first->first.second);
    byDeadline_.erase(first);
    return due;
}

void TimerQueue::clear() {
    byDeadline_.clear();
    byId_.clear();
}

}  // namespace base::detail
