/*
 * Checks that concurrent calls of run for one key share a single execution: the first caller, the
 * creator, has its operation run, and later callers join and receive its outcome. The tests force
 * the order of events through a Gate inside the operation. They start the creator, wait until the
 * operation has begun, add a joiner, wait until it is counted, and only then open the gate or
 * cancel someone. Cancelling a creator ends the operation only while nobody has joined; cancelling
 * a joiner never does. Two tests cover joiners that leave after a newer execution has taken over
 * the key.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "core/concurrency/single_flight.h"
#include "core/models/speech_model_id.h"

namespace vantoril::core {
namespace {

// An operation the test controls: it reports when it starts, then waits
// (cancellably) until the test lets it finish, optionally with an error. A
// stop requested before it was let go ends it cancelled even when it wakes
// only after the opening.
class Gate {
public:
    void operation() {
        std::unique_lock lock(mutex_);
        ++started_;
        // Wakes waitStarted, which may already be waiting for this start.
        changed_.notify_all();
        try {
            base::cancellableWait(changed_, lock, [&] { return open_; });
            base::checkCancellation();
        } catch (const base::CancellationError&) {
            // The lock is declared outside the try block, so it is still in scope for this count.
            // The error is thrown on so that run sees the cancellation as the operation's outcome.
            ++cancelled_;
            throw;
        }
        if (fail_) throw std::runtime_error("load failed");
    }
    // Starts are counted in total and never go down, so this returns at once if the operation
    // began before the call.
    void waitStarted(int count = 1) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_ >= count; });
    }
    // Both flags change under one lock, so an operation that sees the gate open also sees whether
    // it has to fail. The gate does not close again; a test that needs to hold another operation
    // uses a new one.
    void open(bool fail = false) {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            fail_ = fail;
        }
        changed_.notify_all();
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    std::mutex mutex_;
    // Shared by operations waiting for the opening and by tests waiting for a start. That is why
    // both sides use notify_all: notify_one could wake a waiter whose condition has not changed.
    std::condition_variable_any changed_;
    int started_ = 0;
    int cancelled_ = 0;
    bool open_ = false;
    bool fail_ = false;
};

// Polls until at least count callers have joined the execution for this key. Callers name Key
// explicitly, because a string literal and the flight's own key type would otherwise give
// conflicting deductions.
template <typename Key>
void waitForJoiners(const SingleFlight<Key>& flight, const Key& key, std::int64_t count) {
    while (flight.joinerCount(key) < count) std::this_thread::yield();
}

TEST(SingleFlight, ConcurrentCallersForOneKeyShareOneRun) {
    SingleFlight<SpeechModelID> flight;
    Gate gate;
    std::atomic<int> secondCalled{0};
    base::Task<void> creator([&] { flight.run("local.m", [&] { gate.operation(); }); });
    gate.waitStarted();
    EXPECT_TRUE(flight.isRunning("local.m"));
    // The joiner brings a different operation, so a call of it would show in secondCalled.
    base::Task<void> joiner([&] { flight.run("local.m", [&] { ++secondCalled; }); });
    waitForJoiners<SpeechModelID>(flight, "local.m", 1);
    EXPECT_FALSE(joiner.isDone()) << "the joiner waits for the shared operation";
    gate.open();
    creator.wait();
    joiner.wait();
    EXPECT_EQ(gate.started(), 1);
    EXPECT_EQ(secondCalled, 0) << "a joiner's own operation is never called";
    EXPECT_EQ(flight.executionCount(), 1);
    EXPECT_FALSE(flight.isRunning("local.m"));

    // The result of a finished run is not kept: the key is free, and the next caller is a creator
    // again.
    flight.run("local.m", [] {});
    EXPECT_EQ(flight.executionCount(), 2) << "after a full run a new run executes again";
}

TEST(SingleFlight, DifferentKeysRunSeparately) {
    SingleFlight<std::string> flight;
    Gate a, b;
    base::Task<void> first([&] { flight.run("a", [&] { a.operation(); }); });
    base::Task<void> second([&] { flight.run("b", [&] { b.operation(); }); });
    // Both operations must have started before either gate opens. If the keys shared one run, the
    // second gate would never report a start.
    a.waitStarted();
    b.waitStarted();
    EXPECT_EQ(flight.executionCount(), 2);
    a.open();
    b.open();
    first.wait();
    second.wait();
}

TEST(SingleFlight, FailureReachesEveryCallerAsTheSameError) {
    SingleFlight<std::string> flight;
    Gate gate;
    const std::runtime_error* creatorError = nullptr;
    const std::runtime_error* joinerError = nullptr;
    // These live outside the tasks and keep the thrown exception alive, so the addresses taken
    // from it below can still be compared after the handlers have ended.
    std::exception_ptr creatorPtr, joinerPtr;
    base::Task<void> creator([&] {
        try {
            flight.run("k", [&] { gate.operation(); });
        } catch (...) {
            creatorPtr = std::current_exception();
        }
    });
    gate.waitStarted();
    base::Task<void> joiner([&] {
        try {
            flight.run("k", [] {});
        } catch (...) {
            joinerPtr = std::current_exception();
        }
    });
    waitForJoiners<std::string>(flight, "k", 1);
    gate.open(/*fail=*/true);
    creator.wait();
    joiner.wait();
    // Rethrowing a null exception_ptr is undefined, so the test must stop here if either caller
    // got no error.
    ASSERT_TRUE(creatorPtr);
    ASSERT_TRUE(joinerPtr);
    try {
        std::rethrow_exception(creatorPtr);
    } catch (const std::runtime_error& e) {
        creatorError = &e;
        EXPECT_STREQ(e.what(), "load failed");
    }
    try {
        std::rethrow_exception(joinerPtr);
    } catch (const std::runtime_error& e) {
        joinerError = &e;
    }
    EXPECT_EQ(creatorError, joinerError) << "the very error value, not a copy or a wrapper";

    flight.run("k", [] {});
    EXPECT_EQ(flight.executionCount(), 2) << "a failed execution leaves no trace";
}

TEST(SingleFlight, CancellingTheUnjoinedCreatorCancelsTheOperationAndWaitsForIt) {
    SingleFlight<std::string> flight;
    Gate gate;
    std::atomic<bool> returned{false};
    base::Task<void> creator([&] {
        try {
            flight.run("k", [&] { gate.operation(); });
        } catch (...) {
            returned = true;
            throw;
        }
    });
    gate.waitStarted();
    // The gate is never opened in this test, so cancellation is the only way for the operation to
    // end.
    creator.cancel();
    EXPECT_THROW(creator.wait(), base::CancellationError);
    // Set in the task's own handler, which shows that run itself threw inside the creator.
    EXPECT_TRUE(returned);
    EXPECT_EQ(gate.cancelled(), 1) << "the operation saw the cancellation and ended before run returned";
    EXPECT_FALSE(flight.isRunning("k"));
}

TEST(SingleFlight, AnAlreadyCancelledCreatorCancelsItsOperation) {
    SingleFlight<std::string> flight;
    Gate gate;
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before run is even called, on the test's own thread. The count of one
    // below shows that the operation is still started and then ends itself through the cancelled
    // wait.
    base::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(flight.run("k", [&] { gate.operation(); }), base::CancellationError);
    EXPECT_EQ(gate.cancelled(), 1);
}

TEST(SingleFlight, CancellingTheCreatorKeepsAJoinedOperationAlive) {
    // The creator is cancelled only once it watches its cancellation, so
    // the request is handled (the operation cancelled or not) before the
    // gate opens.
    std::latch watching(1);
    // A latch of one must not be counted down twice, which holds here because the flight has a
    // single creator.
    SingleFlight<std::string> flight({.creatorWatching = [&] { watching.count_down(); }});
    Gate gate;
    base::Task<void> creator([&] { flight.run("k", [&] { gate.operation(); }); });
    gate.waitStarted();
    watching.wait();
    base::Task<void> joiner([&] { flight.run("k", [] {}); });
    waitForJoiners<std::string>(flight, "k", 1);
    // The joiner is already counted at this point, so the request must not reach the operation. A
    // cancelled operation would show in gate.cancelled(), even with the gate opened right after.
    creator.cancel();
    gate.open();
    EXPECT_NO_THROW(creator.wait()) << "the creator receives the normal outcome";
    EXPECT_NO_THROW(joiner.wait());
    EXPECT_EQ(gate.cancelled(), 0);
    EXPECT_EQ(flight.executionCount(), 1);
}

TEST(SingleFlight, CancellingAJoinerCancelsNothing) {
    SingleFlight<std::string> flight;
    Gate gate;
    base::Task<void> creator([&] { flight.run("k", [&] { gate.operation(); }); });
    gate.waitStarted();
    base::Task<void> joiner([&] { flight.run("k", [] {}); });
    waitForJoiners<std::string>(flight, "k", 1);
    // Cancelled while the gate is still closed, so the joiner is certainly waiting for an
    // unfinished operation.
    joiner.cancel();
    gate.open();
    EXPECT_NO_THROW(joiner.wait()) << "the joiner still receives the operation's outcome";
    EXPECT_NO_THROW(creator.wait());
    EXPECT_EQ(gate.cancelled(), 0);
}

TEST(SingleFlight, AJoinerHeldUntilANewerExecutionRunsLeavesItsCountIntact) {
    // The order is forced: the first execution's joiner is held after its
    // wait until the first creator has cleaned up, a second execution for
    // the same key has started and gained a joiner of its own.
    std::mutex mutex;
    std::condition_variable held;
    bool release = false;
    int resumed = 0;
    SingleFlight<std::string> flight({.joinerResumed = [&] {
        std::unique_lock lock(mutex);
        // Only the first joiner to resume is held; joiner2 comes second and passes straight
        // through.
        if (++resumed == 1) held.wait(lock, [&] { return release; });
    }});
    Gate first, second;
    base::Task<void> creator1([&] { flight.run("k", [&] { first.operation(); }); });
    first.waitStarted();
    base::Task<void> joiner1([&] { flight.run("k", [] {}); });
    waitForJoiners<std::string>(flight, "k", 1);
    first.open();
    // The creator returns although its joiner is still held in the hook, so it does not wait for
    // joiners to leave.
    creator1.wait();
    EXPECT_FALSE(flight.isRunning("k"));

    base::Task<void> creator2([&] { flight.run("k", [&] { second.operation(); }); });
    second.waitStarted();
    base::Task<void> joiner2([&] { flight.run("k", [] {}); });
    // This counts joiner2 alone. If joiner1 took itself off by key and not from the execution it
    // joined, the count would fall to zero once it is released.
    waitForJoiners<std::string>(flight, "k", 1);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    held.notify_all();
    EXPECT_NO_THROW(joiner1.wait());
    EXPECT_EQ(flight.joinerCount("k"), 1) << "the late joiner left the newer execution's count";

    // With the count intact, cancelling the second creator must not cancel
    // the operation its joiner still waits on.
    creator2.cancel();
    second.open();
    EXPECT_NO_THROW(creator2.wait());
    EXPECT_NO_THROW(joiner2.wait());
    EXPECT_EQ(second.cancelled(), 0);
    EXPECT_EQ(flight.executionCount(), 2);
}

TEST(SingleFlight, AJoinerLeavingLateDoesNotMiscountANewerExecution) {
    // A joiner of one execution may resume after its creator cleaned up and a
    // newer execution for the same key registered; its departure must only
    // count against the execution it joined.
    SingleFlight<std::string> flight;
    // Unlike the test above, nothing forces the order here. Repeating the round gives the first
    // joiner many chances to leave before, during or after the start of the second execution. Each
    // round needs new gates, but the flight is shared so that leftovers of one round would show in
    // the next.
    for (int round = 0; round < 40; ++round) {
        Gate first, second;
        base::Task<void> creator1([&] { flight.run("k", [&] { first.operation(); }); });
        first.waitStarted();
        base::Task<void> joiner1([&] { flight.run("k", [] {}); });
        waitForJoiners<std::string>(flight, "k", 1);
        first.open();
        creator1.wait();

        base::Task<void> creator2([&] { flight.run("k", [&] { second.operation(); }); });
        second.waitStarted();
        base::Task<void> joiner2([&] { flight.run("k", [] {}); });
        // With joiner1 finished, its departure has taken effect before the count is read. A count
        // that came out too low would keep the next wait from ending; one too high fails the check
        // after it.
        joiner1.wait();
        waitForJoiners<std::string>(flight, "k", 1);
        EXPECT_EQ(flight.joinerCount("k"), 1) << "round " << round;

        // With the count intact, cancelling the second creator must not
        // cancel the operation its joiner still waits on.
        creator2.cancel();
        second.open();
        EXPECT_NO_THROW(creator2.wait());
        EXPECT_NO_THROW(joiner2.wait());
        EXPECT_EQ(second.cancelled(), 0);
    }
}

}  // namespace
}  // namespace vantoril::core
