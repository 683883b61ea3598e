/*
 * Exercises a group of concurrent children whose results are taken one at a time with next or
 * together with waitAll. Latches fix the order of events where a test depends on it, and long
 * sleeps stand for work that ends through cancellation. The cases follow cancellation in from a
 * failing sibling, an explicit cancelAll, the owning task and the group's destructor, and check
 * that children have ended before control returns.
 */
#include "base/concurrency/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/concurrency/sleep.h"
#include "base/concurrency/task.h"

namespace {

// The hour is far longer than a test should take, so the expected way out is CancellationError. If
// a cancellation got lost, the test would stall instead of passing by luck.
void sleepUntilCancelled() { base::sleepFor(std::chrono::hours(1)); }

TEST(TaskGroup, NextReportsChildrenInCompletionOrder) {
    std::latch secondDone(1);
    base::TaskGroup<std::string> group;
    // This child stays blocked until the other's result has been taken, which makes the completion
    // order the reverse of the spawn order.
    group.spawn([&] {
        secondDone.wait();
        return std::string("first spawned");
    });
    group.spawn([&] { return std::string("second spawned"); });

    EXPECT_EQ(group.next(), "second spawned");
    secondDone.count_down();
    EXPECT_EQ(group.next(), "first spawned");
    EXPECT_EQ(group.next(), std::nullopt);
    EXPECT_TRUE(group.isEmpty());
}

TEST(TaskGroup, WaitAllReturnsTheValuesNotTaken) {
    base::TaskGroup<int> group;
    for (int i = 0; i < 4; ++i) group.spawn([i] { return i * 10; });
    // Which child finishes first is not fixed, so the taken value is put back and the list sorted.
    // If 20 came first, waitAll would return 0, 10 and 30 in some order.
    const std::optional<int> taken = group.next();
    ASSERT_TRUE(taken);
    std::vector<int> rest = group.waitAll();
    rest.push_back(*taken);
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<int>{0, 10, 20, 30}));
}

TEST(TaskGroup, FirstErrorCancelsSiblingsAndWaitAllRethrowsThatError) {
    std::atomic<int> siblingsCancelled{0};
    // The failing child waits until both siblings are running, so its error has live siblings to
    // cancel.
    std::latch siblingsWaiting(2);
    base::TaskGroup<> group;
    for (int i = 0; i < 2; ++i) {
        group.spawn([&] {
            siblingsWaiting.count_down();
            try {
                sleepUntilCancelled();
            } catch (const base::CancellationError&) {
                ++siblingsCancelled;
                // Rethrowing makes the siblings end in CancellationError too, which gives waitAll
                // later errors that must not displace the first one.
                throw;
            }
        });
    }
    group.spawn([&] {
        siblingsWaiting.wait();
        throw std::runtime_error("download failed");
    });

    try {
        group.waitAll();
        FAIL() << "waitAll did not rethrow";
    } catch (const base::CancellationError&) {
        FAIL() << "a sibling's cancellation replaced the first error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "download failed");
    }
    // The count is read with no further waiting, so it is 2 only if waitAll held its own error
    // back until both siblings had ended.
    EXPECT_EQ(siblingsCancelled, 2) << "waitAll returned before the siblings ended";
    EXPECT_TRUE(group.isCancelled());
}

TEST(TaskGroup, NextRethrowsAChildErrorAfterCancellingTheRest) {
    base::TaskGroup<int> group;
    group.spawn([]() -> int {
        sleepUntilCancelled();
        return 1;
    });
    group.spawn([]() -> int { throw std::runtime_error("bad chunk"); });
    EXPECT_THROW(group.next(), std::runtime_error);
    // The first call took the failure and cancelled the sleeper; this one collects the sleeper's
    // own CancellationError, which leaves the group empty for the third.
    EXPECT_THROW(group.next(), base::CancellationError);
    EXPECT_EQ(group.next(), std::nullopt);
}

TEST(TaskGroup, RaceWinnerCancelsTheLoser) {
    base::TaskGroup<std::string> group;
    group.spawn([]() -> std::string {
        sleepUntilCancelled();
        return "timeout";
    });
    group.spawn([] { return std::string("transcript"); });
    EXPECT_EQ(group.next(), "transcript");
    group.cancelAll();
    // The winner's value is already taken, so the loser's cancellation is the sole outcome left to
    // report.
    EXPECT_THROW(group.waitAll(), base::CancellationError);
}

TEST(TaskGroup, InheritsTheCancellationOfItsOwner) {
    std::latch childrenWaiting(3);
    base::Task<int> owner([&] {
        base::TaskGroup<> group;
        for (int i = 0; i < 3; ++i) {
            group.spawn([&] {
                childrenWaiting.count_down();
                sleepUntilCancelled();
            });
        }
        int cancelled = 0;
        // The try sits inside the loop because next throws once per cancelled child. Three throws
        // are counted, then the empty group gives a false result and ends the loop.
        for (;;) {
            try {
                if (!group.next()) break;
            } catch (const base::CancellationError&) {
                ++cancelled;
            }
        }
        return cancelled;
    });
    childrenWaiting.wait();
    owner.cancel();
    EXPECT_EQ(owner.wait(), 3);
}

TEST(TaskGroup, TasksStartedByChildrenInheritTheGroupToken) {
    std::latch grandchildWaiting(1);
    base::TaskGroup<bool> group;
    group.spawn([&] {
        // The grandchild is created on the child's thread and so picks up the token current there,
        // the one cancelAll stops. It turns the cancellation into true, so next yields a value
        // instead of throwing.
        base::Task<bool> grandchild([&] {
            grandchildWaiting.count_down();
            try {
                sleepUntilCancelled();
            } catch (const base::CancellationError&) {
                return true;
            }
            return false;
        });
        return grandchild.wait();
    });
    grandchildWaiting.wait();
    group.cancelAll();
    EXPECT_EQ(group.next(), std::optional<bool>(true));
}

TEST(TaskGroup, DestructionCancelsAndWaitsForRunningChildren) {
    std::atomic<int> ended{0};
    // The latch and the counter live outside the group's block because the children use them by
    // reference until the destructor has joined them.
    std::latch waiting(2);
    {
        base::TaskGroup<> group;
        for (int i = 0; i < 2; ++i) {
            group.spawn([&] {
                waiting.count_down();
                try {
                    sleepUntilCancelled();
                } catch (...) {
                    ++ended;
                    throw;
                }
            });
        }
        waiting.wait();
    }
    EXPECT_EQ(ended, 2);
}

TEST(TaskGroup, SlidingWindowKeepsAtMostWRunning) {
    constexpr int files = 7;
    constexpr int window = 3;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    base::TaskGroup<int> group;
    int next = 0;
    auto start = [&](int index) {
        // index is copied because the parameter is gone once start returns, while the child may
        // still be running.
        group.spawn([&, index] {
            const int now = ++running;
            int seen = peak.load();
            // Raises peak to now unless another child has stored a value at least as high. A
            // failed exchange reloads seen: with now at 2 and seen at 1, a concurrent store of 3
            // makes seen 3 and the loop stops.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
            // The count drops before the child returns, so a child whose result next has delivered
            // no longer counts when its replacement starts.
            --running;
            return index;
        });
    };
    for (; next < window; ++next) start(next);
    std::vector<int> done;
    // Each result taken makes room for one more start. Children 0 to 2 start up front, the first
    // four results start 3 to 6, and the last three just drain the group.
    while (auto finished = group.next()) {
        done.push_back(*finished);
        if (next < files) start(next++);
    }
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_LE(peak, window);
}

}  // namespace
