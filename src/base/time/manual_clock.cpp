/*
 * Keeps a hand-driven time and a TimerQueue under one mutex, and fires timers only on the thread
 * that calls advanceTo. Adding, removing or popping a timer signals changed_, which makes
 * waitForPendingTimers recheck its count. Callbacks run with the mutex free, so they may call back
 * into the clock.
 */
#include "base/time/manual_clock.h"

#include <algorithm>

namespace base {

ManualClock::ManualClock(Instant start) : now_(start) {}

ManualClock::~ManualClock() {
    // Declared before the lock, so it is destroyed after the unlock and the callbacks' destructors
    // run without mutex_ held.
    detail::TimerQueue dropped;
    std::lock_guard lock(mutex_);
    std::swap(dropped, timers_);
}

Clock::Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Clock::TimerId ManualClock::startTimer(Instant deadline, std::function<void()> fire) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = timers_.add(deadline, std::move(fire));
    }
    changed_.notify_all();
    return id;
}

bool ManualClock::cancelTimer(TimerId id) {
    bool removed;
    {
        std::lock_guard lock(mutex_);
        removed = timers_.remove(id);
    }
    if (removed) changed_.notify_all();
    return removed;
}

void ManualClock::advance(Duration by) {
    Instant target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + std::max(by, Duration::zero());
    }
    // The lock must have ended by now, because advanceTo takes the same non-recursive mutex
    // itself.
    advanceTo(target);
}

void ManualClock::advanceTo(Instant target) {
    for (;;) {
        std::optional<detail::TimerQueue::Due> due;
        {
            std::lock_guard lock(mutex_);
            due = timers_.popDue(target);
            if (!due) {
                now_ = std::max(now_, target);
                break;
            }
            // An overdue timer must not pull time back: with now_ at 5 and a deadline of 3, now_
            // stays 5.
            now_ = std::max(now_, due->deadline);
        }
        changed_.notify_all();
        due->fire();
    }
    changed_.notify_all();
}

std::size_t ManualClock::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::vector<Clock::Duration> ManualClock::pendingTimerDelays() const {
    std::lock_guard lock(mutex_);
    std::vector<Duration> delays;
    for (Instant deadline : timers_.deadlines()) delays.push_back(deadline - now_);
    return delays;
}

bool ManualClock::waitForPendingTimers(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return timers_.size() >= count; });
}

}  // namespace base
