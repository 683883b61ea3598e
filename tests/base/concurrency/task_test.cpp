/*
 * Covers the life of a task that runs its work on a thread of its own: delivering a value or error
 * to waiters, cancellation, and the inheritance of stop tokens by tasks created inside other
 * tasks. Work that must be cancelled blocks in waitForCancellation, and catch blocks set flags or
 * return true to show that the cancellation arrived. Locals captured by reference are declared
 * before the task, so they outlive the join in its destructor.
 */
#include "base/concurrency/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/concurrency/sleep.h"

namespace {

using namespace std::chrono_literals;

// Blocks until the current token is cancelled, then throws CancellationError.
void waitForCancellation() { base::sleepFor(std::chrono::hours(1)); }

TEST(Task, ReturnsTheValueToEveryWaiter) {
    base::Task<std::string> task([] { return std::string("done"); });
    std::string fromThread;
    // Two threads wait on the same task, so the value has to be handed to both. fromThread is read
    // after the join, which makes its write visible here.
    std::thread other([&] { fromThread = task.wait(); });
    EXPECT_EQ(task.wait(), "done");
    other.join();
    EXPECT_EQ(fromThread, "done");
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(task.wait(), "done") << "the value stays readable";
}

TEST(Task, RethrowsTheWorkException) {
    base::Task<int> task([]() -> int { throw std::runtime_error("broken"); });
    EXPECT_THROW(
        {
            try {
                task.wait();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "broken");
                // The inner handler checks the text, and the rethrow lets EXPECT_THROW check the
                // type.
                throw;
            }
        },
        std::runtime_error);
}

TEST(Task, MovesAMoveOnlyValueOut) {
    base::Task<std::unique_ptr<int>> task([] { return std::make_unique<int>(42); });
    // Waiting on an rvalue task moves the result out; a unique_ptr could not be copied to the
    // caller.
    std::unique_ptr<int> value = std::move(task).wait();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 42);
}

TEST(Task, RunsOnItsOwnThreadWithItsTokenCurrent) {
    // The test thread has no token of its own, as the last check confirms, so the one seen by the
    // work comes from the task itself.
    base::Task<std::pair<std::thread::id, bool>> task([] {
        return std::pair{std::this_thread::get_id(), base::currentStopToken().stop_possible()};
    });
    const auto [id, hasToken] = task.wait();
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_TRUE(hasToken);
    EXPECT_FALSE(base::currentStopToken().stop_possible());
}

TEST(TaskCancellation, WithoutWaiters) {
    std::atomic<bool> sawCancellation{false};
    base::Task<> task([&] {
        try {
            waitForCancellation();
        } catch (const base::CancellationError&) {
            sawCancellation = true;
            throw;
        }
    });
    // No latch guards this call, so the cancel may land before the work reaches its sleep. The
    // sleep must then throw at once, and the flag is set either way.
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    EXPECT_THROW(task.wait(), base::CancellationError);
    EXPECT_TRUE(sawCancellation);
}

TEST(TaskCancellation, WakesEveryWaiterWithTheError) {
    base::Task<int> task([]() -> int {
        waitForCancellation();
        return 1;
    });
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i) {
        // A waiter may call wait before or after the cancel below; in both cases it must get the
        // CancellationError.
        waiters.push_back(std::async(std::launch::async, [&] {
            try {
                task.wait();
                return false;
            } catch (const base::CancellationError&) {
                return true;
            }
        }));
    }
    task.cancel();
    for (auto& waiter : waiters) EXPECT_TRUE(waiter.get());
}

TEST(TaskCancellation, DestroyingARunningTaskCancelsAndJoinsIt) {
    std::atomic<bool> finished{false};
    std::latch started(1);
    {
        base::Task<> task([&] {
            started.count_down();
            try {
                waitForCancellation();
            } catch (...) {
                finished = true;
                throw;
            }
        });
        // Makes sure the work is under way, so that the destructor meets a running task.
        started.wait();
    }
    EXPECT_TRUE(finished) << "the destructor returned before the work ended";
}

TEST(TaskCancellation, AssigningOverARunningTaskCancelsAndJoinsIt) {
    std::atomic<bool> firstFinished{false};
    base::Task<int> task([&]() -> int {
        try {
            waitForCancellation();
        } catch (...) {
            firstFinished = true;
            throw;
        }
        return 0;
    });
    // The new task is built, and may already be running, before the assignment cancels the old
    // one. The flag is checked straight afterwards, so the assignment has to join the old work
    // before it returns.
    task = base::Task<int>([] { return 2; });
    EXPECT_TRUE(firstFinished);
    EXPECT_EQ(task.wait(), 2);
}

TEST(TaskCancellation, ChildrenInheritTheParentToken) {
    std::latch childStarted(1);
    base::Task<bool> parent([&] {
        // The child answers its cancellation with true, so the parent can return normally although
        // it was cancelled as well. The parent's wait on the child must therefore last until the
        // child has ended.
        base::Task<bool> child([&] {
            childStarted.count_down();
            try {
                waitForCancellation();
            } catch (const base::CancellationError&) {
                return true;
            }
            return false;
        });
        // The test thread may cancel the parent before this work runs, and the detached task must
        // report false even then.
        base::Task<bool> grandchildOfNone = base::Task<bool>::detached([] { return base::isCancelled(); });
        EXPECT_FALSE(grandchildOfNone.wait());
        return child.wait();
    });
    childStarted.wait();
    parent.cancel();
    EXPECT_TRUE(parent.wait()) << "cancelling the parent did not reach the child";
}

TEST(TaskCancellation, ChildOfAnAlreadyCancelledParentStartsCancelled) {
    std::latch cancelled(1);
    base::Task<bool> parent([&] {
        // A std::latch knows nothing of stop tokens, so the parent stays here until the count_down
        // that follows the cancel. The child is thus created under a token already stopped, and
        // its work still has to run to return true.
        cancelled.wait();
        base::Task<bool> child([] { return base::isCancelled(); });
        return child.wait();
    });
    parent.cancel();
    cancelled.count_down();
    EXPECT_TRUE(parent.wait());
}

TEST(TaskCancellation, DetachedTasksIgnoreTheParentToken) {
    std::latch release(1);
    // The handle lives outside the parent so that the detached task can outlast it. It is declared
    // after release, so it is destroyed first and its work never uses a dead latch.
    std::unique_ptr<base::Task<bool>> detached;
    base::Task<> parent([&] {
        detached = std::make_unique<base::Task<bool>>(base::Task<bool>::detached([&] {
            release.wait();
            return base::isCancelled();
        }));
        waitForCancellation();
    });
    parent.cancel();
    // Besides checking the error, this wait ensures that the parent has finished assigning
    // detached before the handle is used below.
    EXPECT_THROW(parent.wait(), base::CancellationError);
    release.count_down();
    EXPECT_FALSE(detached->wait());
}

TEST(Task, WhenDoneRunsOnceAtCompletionOrAtOnce) {
    std::latch release(1);
    base::Task<int> task([&] {
        release.wait();
        return 5;
    });
    std::promise<std::thread::id> ranOn;
    // The latch keeps the work unfinished while the callback is registered, so the callback has to
    // run at completion, away from this thread.
    task.whenDone([&] { ranOn.set_value(std::this_thread::get_id()); });
    release.count_down();
    EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());

    task.wait();
    std::thread::id immediate;
    // The task is done by now, so the callback runs inside this call and immediate can be read
    // without synchronisation.
    task.whenDone([&] { immediate = std::this_thread::get_id(); });
    EXPECT_EQ(immediate, std::this_thread::get_id());
}

TEST(Task, ReleasesTheWorkCapturesBeforeWaitersWake) {
    auto resource = std::make_shared<int>(1);
    // The capture is a second reference to resource. The count must be back at 1 as soon as wait
    // returns, so the work has to be destroyed before waiters are released, not when the task
    // handle goes.
    base::Task<> task([held = resource] { (void)held; });
    task.wait();
    EXPECT_EQ(resource.use_count(), 1);
}

TEST(Task, EmptyHandle) {
    base::Task<int> task;
    EXPECT_FALSE(task.valid());
    EXPECT_FALSE(task.isDone());
    // Cancelling a handle with no task behind it must do nothing.
    task.cancel();
    EXPECT_FALSE(task.stopToken().stop_possible());
}

}  // namespace
