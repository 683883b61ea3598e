/*
 * Drives a clock whose time moves only when the test advances it, so deadlines can be checked
 * without sleeping. Each callback made by mark records its label and the time the clock shows
 * while it runs. An advance steps through the due timers in deadline order, showing each one its
 * own deadline, and then settles on the target time. Only the last test uses a second thread.
 */
#include "base/time/manual_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Instant = base::Clock::Instant;

class ManualClockTest : public ::testing::Test {
protected:
    // Starting at 100 s leaves room for instants in the past, such as 50 s and 90 s.
    base::ManualClock clock{Instant(100s)};
    // (label, now() seen inside the callback)
    std::vector<std::pair<int, Instant>> fired;

    std::function<void()> mark(int label) {
        // Calls back into the clock, so now() has to work while a timer is firing.
        return [this, label] { fired.emplace_back(label, clock.now()); };
    }
};

TEST_F(ManualClockTest, FiresDueTimersInDeadlineOrderAtTheirDeadlines) {
    clock.startTimer(Instant(105s), mark(3));
    clock.startTimer(Instant(101s), mark(1));
    clock.startTimer(Instant(103s), mark(2));
    clock.startTimer(Instant(103s), mark(22));  // same deadline: start order
    clock.startTimer(Instant(110s), mark(9));

    // Moves from 100 s to 105 s; a deadline equal to the target counts as due.
    clock.advance(5s);
    const std::vector<std::pair<int, Instant>> expected = {
        {1, Instant(101s)}, {2, Instant(103s)}, {22, Instant(103s)}, {3, Instant(105s)}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(clock.now(), Instant(105s));
    EXPECT_EQ(clock.pendingTimers(), 1u);
    // Delays are relative to the current time: 110 s less 105 s leaves 5 s.
    EXPECT_EQ(clock.pendingTimerDelays(), std::vector<base::Clock::Duration>{5s}) << "due at 110 s";
}

TEST_F(ManualClockTest, NothingFiresBeforeItsDeadline) {
    clock.startTimer(Instant(102s), mark(1));
    // Reaches 101.999 s, one millisecond short of the deadline.
    clock.advance(1999ms);
    EXPECT_TRUE(fired.empty());
    clock.advance(1ms);
    ASSERT_EQ(fired.size(), 1u);
}

TEST_F(ManualClockTest, TimersStartedByCallbacksFireInTheSameAdvanceWhenDue) {
    clock.startTimer(Instant(101s), [this] {
        fired.emplace_back(1, clock.now());
        clock.startTimer(clock.now() + 1s, mark(2));   // due at 102 s: fires now
        clock.startTimer(clock.now() + 10s, mark(3));  // due at 111 s: waits
    });
    clock.advance(3s);
    const std::vector<std::pair<int, Instant>> expected = {{1, Instant(101s)}, {2, Instant(102s)}};
    EXPECT_EQ(fired, expected);
    // The clock goes on to the target of 103 s after the last due timer fired at 102 s.
    EXPECT_EQ(clock.now(), Instant(103s));
    EXPECT_EQ(clock.pendingTimers(), 1u);
}

TEST_F(ManualClockTest, CancelledTimersNeverFire) {
    const auto id = clock.startTimer(Instant(101s), mark(1));
    // Shares the cancelled timer's deadline, so cancelling must go by id and not by time.
    clock.startTimer(Instant(101s), mark(2));
    EXPECT_TRUE(clock.cancelTimer(id));
    EXPECT_FALSE(clock.cancelTimer(id));
    clock.advance(1s);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].first, 2);
}

TEST_F(ManualClockTest, NeverMovesBackwards) {
    clock.advance(-5s);
    EXPECT_EQ(clock.now(), Instant(100s));
    clock.advanceTo(Instant(50s));
    EXPECT_EQ(clock.now(), Instant(100s));
}

TEST_F(ManualClockTest, PastDeadlineFiresOnTheNextAdvance) {
    clock.startTimer(Instant(90s), mark(1));
    EXPECT_TRUE(fired.empty());
    // A zero advance still fires overdue timers, and the callback sees 100 s: the clock does not
    // go back to 90 s.
    clock.advance(0s);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].second, Instant(100s));
}

TEST_F(ManualClockTest, WaitForPendingTimersSeesTimersFromOtherThreads) {
    std::thread starter([this] { clock.startTimer(Instant(200s), [] {}); });
    EXPECT_TRUE(clock.waitForPendingTimers(1));
    starter.join();
    // One timer is pending and no thread adds another, so the wait for two runs into its 1 ms
    // timeout.
    EXPECT_FALSE(clock.waitForPendingTimers(2, 1ms));
}

}  // namespace
