/*
 * Tests a gate that keeps background work from starting beside foreground work and lets foreground
 * work wait for background work already running. The gate itself neither locks nor blocks here: a
 * small owner class supplies the mutex, the waiting and the resuming. Foreground work is counted
 * first, then parks a continuation if background work runs; the last background operation to end
 * gets the parked continuations back and resumes them. The threaded tests hold background work on
 * a latch, so each step happens in a known order without sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "core/engines/background_work_gate.h"

namespace vantoril::core {
namespace {

using Continuation = BackgroundWorkGate::Continuation;

// The continuation keeps a reference to the log, so the log must outlive every gate or list that
// still holds the continuation.
Continuation recorder(std::vector<int>& log, int id) {
    return Continuation([&log, id] { log.push_back(id); });
}

TEST(BackgroundWorkGate, OperationsAsTabled) {
    BackgroundWorkGate gate;
    std::vector<int> resumed;
    EXPECT_FALSE(gate.isForegroundActive());
    EXPECT_TRUE(gate.isBackgroundIdle());

    gate.resumeWhenBackgroundIdle(recorder(resumed, 1));
    EXPECT_EQ(resumed, std::vector<int>{1}) << "resumed at once while idle";

    gate.beginForeground();
    EXPECT_TRUE(gate.isForegroundActive());
    EXPECT_FALSE(gate.beginBackground()) << "no background work beside foreground work";
    EXPECT_TRUE(gate.isBackgroundIdle()) << "a refused background operation is not counted";
    gate.endForeground();
    gate.endForeground();  // unmatched: floored at 0
    EXPECT_FALSE(gate.isForegroundActive());
    gate.beginForeground();
    gate.endForeground();
    EXPECT_FALSE(gate.isForegroundActive()) << "the unmatched end left the count at 0, not -1";

    ASSERT_TRUE(gate.beginBackground());
    ASSERT_TRUE(gate.beginBackground());
    EXPECT_FALSE(gate.isBackgroundIdle());
    gate.resumeWhenBackgroundIdle(recorder(resumed, 2));
    gate.resumeWhenBackgroundIdle(recorder(resumed, 3));
    EXPECT_EQ(resumed, std::vector<int>{1}) << "parked while background work runs";
    EXPECT_TRUE(gate.endBackground().empty()) << "one background operation still runs";
    // The gate hands the parked continuations back instead of running them, so a caller can first
    // release the mutex that guards the gate.
    auto waiters = gate.endBackground();
    ASSERT_EQ(waiters.size(), 2u);
    for (auto& waiter : waiters) waiter.resume();
    EXPECT_EQ(resumed, (std::vector<int>{1, 2, 3})) << "arrival order";
    waiters[0].resume();
    EXPECT_EQ(resumed.size(), 3u) << "a continuation resumes once";

    EXPECT_TRUE(gate.endBackground().empty()) << "unmatched end: nothing parked";
    ASSERT_TRUE(gate.beginBackground());
    EXPECT_FALSE(gate.isBackgroundIdle()) << "the unmatched end left the count at 0, not -1";
    EXPECT_EQ(gate.endBackground().size(), 0u);
}

// The owner of a gate, as the transcription coordinator keeps one: its mutex
// guards the gate and is released before any wait or work.
class GateOwner {
public:
    // Waits (cancellably) for background work to drain, then runs work.
    void foreground(const std::function<void()>& work) {
        // Shared between the waiter and its parked continuation. A cancelled waiter leaves by
        // exception while the gate still holds the continuation, so this state can't live on the
        // waiter's stack.
        struct Wake {
            std::mutex mutex;
            std::condition_variable_any cv;
            bool resumed = false;
        };
        auto wake = std::make_shared<Wake>();
        bool mustWait;
        {
            std::lock_guard lock(mutex_);
            // Counting comes before waiting: from here on new background work is refused, so a
            // stream of background operations can't keep this caller waiting forever.
            gate_.beginForeground();
            // Checked under the same lock that parks the continuation. If the lock were released
            // in between, the last background operation could end unnoticed and nobody would
            // resume this waiter.
            mustWait = !gate_.isBackgroundIdle();
            if (mustWait) {
                ++parked_;
                gate_.resumeWhenBackgroundIdle(Continuation([wake] {
                    {
                        // Set under the mutex the waiter uses for its predicate, so the wakeup
                        // can't slip in between its check and its sleep.
                        std::lock_guard lock(wake->mutex);
                        wake->resumed = true;
                    }
                    wake->cv.notify_all();
                }));
            }
        }
        parkedChanged_.notify_all();
        try {
            if (mustWait) {
                std::unique_lock lock(wake->mutex);
                // Throws when the task is cancelled, which skips the work and goes to the handler
                // below.
                base::cancellableWait(wake->cv, lock, [&] { return wake->resumed; });
            }
            work();
        } catch (...) {
            // Reached by a cancelled wait and by work that throws. The count taken above must be
            // given back on this path too, or background work would be refused from then on.
            std::lock_guard lock(mutex_);
            gate_.endForeground();
            throw;
        }
        std::lock_guard lock(mutex_);
        gate_.endForeground();
    }

    // Runs work unless foreground work runs; answers whether it ran.
    bool background(const std::function<void()>& work) {
        {
            std::lock_guard lock(mutex_);
            if (!gate_.beginBackground()) return false;
        }
        work();
        std::vector<Continuation> waiters;
        {
            std::lock_guard lock(mutex_);
            waiters = gate_.endBackground();
        }
        // Resumed after mutex_ is released, so a woken foreground caller can take it without first
        // waiting for this loop to finish.
        for (auto& waiter : waiters) waiter.resume();
        return true;
    }

    void waitUntilParked(int count) {
        std::unique_lock lock(mutex_);
        // parked_ only grows: it counts callers that have ever had to wait, not those waiting now,
        // so a test passes the total it expects so far.
        parkedChanged_.wait(lock, [&] { return parked_ >= count; });
    }

    bool foregroundActive() {
        std::lock_guard lock(mutex_);
        return gate_.isForegroundActive();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any parkedChanged_;
    int parked_ = 0;
    BackgroundWorkGate gate_;
};

// A latch the background work blocks on until the test opens it.
struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    void enterAndWait() {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void waitEntered() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
    // Sets the flag for good, so background work that enters the latch after this point doesn't
    // block.
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(BackgroundWorkGate, ForegroundWaitsForRunningBackgroundWork) {
    GateOwner owner;
    Latch latch;
    std::mutex logMutex;
    std::vector<std::string> log;
    auto note = [&](std::string entry) {
        std::lock_guard lock(logMutex);
        log.push_back(std::move(entry));
    };

    base::Task<bool> review([&] {
        return owner.background([&] {
            latch.enterAndWait();
            note("review done");
        });
    });
    latch.waitEntered();
    base::Task<void> dictation([&] { owner.foreground([&] { note("dictation"); }); });
    base::Task<void> fileJob([&] { owner.foreground([&] { note("file"); }); });
    // Both foreground tasks are now counted and parked. Without this step the refusal checked next
    // would depend on how fast the tasks start.
    owner.waitUntilParked(2);
    EXPECT_FALSE(owner.background([] {})) << "background work is refused while foreground work waits";
    {
        std::lock_guard lock(logMutex);
        EXPECT_TRUE(log.empty()) << "foreground work waits for the review";
    }
    latch.release();
    EXPECT_TRUE(review.wait());
    dictation.wait();
    fileJob.wait();
    ASSERT_EQ(log.size(), 3u);
    // Only the first entry is checked, because the two foreground tasks are woken together and may
    // log in either order.
    EXPECT_EQ(log[0], "review done");
    EXPECT_FALSE(owner.foregroundActive());
    EXPECT_TRUE(owner.background([] {})) << "background work runs again once foreground work ended";
}

TEST(BackgroundWorkGate, CancelledWaiterLeavesTheGateConsistent) {
    GateOwner owner;
    Latch latch;
    std::atomic<bool> ran{false};
    base::Task<bool> review([&] { return owner.background([&] { latch.enterAndWait(); }); });
    latch.waitEntered();

    base::Task<void> dictation([&] { owner.foreground([&] { ran = true; }); });
    // Cancelling only once the waiter has parked makes sure the test covers the case where a
    // continuation stays behind in the gate.
    owner.waitUntilParked(1);
    dictation.cancel();
    EXPECT_THROW(dictation.wait(), base::CancellationError);
    EXPECT_FALSE(ran);
    // The review still holds the latch here, so the count was given back by the cancelled caller
    // itself and not by the end of background work.
    EXPECT_FALSE(owner.foregroundActive()) << "the cancelled waiter ended its foreground count";

    latch.release();
    EXPECT_TRUE(review.wait()) << "the parked continuation of the cancelled waiter resumes harmlessly";
    EXPECT_TRUE(owner.background([] {}));
}

}  // namespace
}  // namespace vantoril::core
