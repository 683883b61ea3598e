/*
 * Checks how a stop token becomes current on a thread and how code that polls or waits reacts to
 * it. StopTokenScope makes a token current until the scope ends, a base::Task gives its body one,
 * and isCancelled, checkCancellation and cancellableWait act on whichever is current.
 */
#include "base/concurrency/cancellation.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/concurrency/task.h"

namespace {

TEST(Cancellation, NoCurrentTokenOutsideTasks) {
    EXPECT_FALSE(base::currentStopToken().stop_possible());
    EXPECT_FALSE(base::isCancelled());
    EXPECT_NO_THROW(base::checkCancellation());
}

TEST(Cancellation, ScopesNestAndRestore) {
    std::stop_source outer;
    std::stop_source inner;
    // Only the inner source is stopped, so isCancelled() tells which of the two tokens is current
    // at each point.
    inner.request_stop();
    {
        base::StopTokenScope a(outer.get_token());
        EXPECT_FALSE(base::isCancelled());
        {
            base::StopTokenScope b(inner.get_token());
            EXPECT_TRUE(base::isCancelled());
            try {
                base::checkCancellation();
                FAIL() << "checkCancellation did not throw";
            } catch (const base::CancellationError& error) {
                EXPECT_TRUE(base::isCancellation(error));
            }
        }
        EXPECT_EQ(base::currentStopToken(), outer.get_token());
        outer.request_stop();
        EXPECT_TRUE(base::isCancelled());
    }
    EXPECT_FALSE(base::currentStopToken().stop_possible());
}

// The flag is guarded by the mutex. The condition variable is the `_any` kind, whose waits can
// take a stop token.
struct Gate {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool open = false;
};

TEST(CancellableWait, ReturnsWhenTheConditionHolds) {
    Gate gate;
    base::Task<> waiter([&] {
        std::unique_lock lock(gate.mutex);
        base::cancellableWait(gate.cv, lock, [&] { return gate.open; });
        EXPECT_TRUE(lock.owns_lock());
    });
    {
        // Setting the flag under the mutex keeps the waiter from missing it between testing the
        // condition and going to sleep.
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.cv.notify_all();
    EXPECT_NO_THROW(waiter.wait());
}

TEST(CancellableWait, CancellationWakesTheWaiterWithCancellationError) {
    Gate gate;
    bool heldLockOnThrow = false;
    base::Task<> waiter([&] {
        std::unique_lock lock(gate.mutex);
        try {
            base::cancellableWait(gate.cv, lock, [&] { return gate.open; });
        } catch (...) {
            // The lock must be held again when the error leaves the wait, so that the caller's
            // handlers can still touch guarded state.
            heldLockOnThrow = lock.owns_lock();
            throw;
        }
    });
    waiter.cancel();
    EXPECT_THROW(waiter.wait(), base::CancellationError);
    EXPECT_TRUE(heldLockOnThrow);
}

TEST(CancellableWait, AlreadyCancelledThrowsOnlyWhenTheConditionIsFalse) {
    Gate gate;
    std::stop_source source;
    source.request_stop();
    base::StopTokenScope scope(source.get_token());
    std::unique_lock lock(gate.mutex);
    EXPECT_THROW(base::cancellableWait(gate.cv, lock, [&] { return gate.open; }), base::CancellationError);
    // A condition that already holds wins over a stopped token, so the second wait returns
    // normally.
    gate.open = true;
    EXPECT_NO_THROW(base::cancellableWait(gate.cv, lock, [&] { return gate.open; }));
}

}  // namespace
