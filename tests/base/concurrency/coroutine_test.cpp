/*
 * Runs base::Async coroutines on a ManualExecutor and a ManualClock, so the test decides when
 * queued jobs run and when time passes. The usual path is to call a coroutine lambda, start the
 * returned flow, run jobs until it suspends, advance the clock or cancel, run it to its end and
 * read result(). Work on other threads goes through base::Task, whose completion comes back as a
 * job on the executor. Lambdas with captures are kept in named variables because the coroutine
 * reaches its captures through the lambda object, which must outlive the frame.
 */
#include "base/concurrency/coroutine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/concurrency/manual_executor.h"
#include "base/concurrency/sleep.h"
#include "base/time/manual_clock.h"

namespace {

using namespace std::chrono_literals;

class CoroutineTest : public ::testing::Test {
protected:
    base::ManualExecutor executor;
    base::ManualClock clock;
    std::vector<std::string> log;

    // Runs jobs until the flow is done and tells whether it got there. Use it instead of
    // runUntilIdle() when the resumption is posted by another thread: the queue can be empty for a
    // moment although the flow is not finished.
    template <class T>
    bool runToEnd(const base::Async<T>& flow) {
        return executor.runUntil([&] { return flow.isDone(); });
    }
};

TEST_F(CoroutineTest, StartPostsTheBodyInsteadOfRunningIt) {
    auto flowBody = [this]() -> base::Async<int> {
        log.push_back("body");
        co_return 3;
    };
    // Calling the lambda only creates the suspended coroutine; nothing of its body runs before
    // start().
    auto flow = flowBody();
    EXPECT_FALSE(flow.isStarted());
    flow.start(executor);
    EXPECT_TRUE(flow.isStarted());
    EXPECT_TRUE(log.empty());
    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"body"}));
    ASSERT_TRUE(flow.isDone());
    EXPECT_EQ(flow.result(), 3);
    // A flow can be started once; a finished one is no exception.
    EXPECT_THROW(flow.start(executor), std::logic_error);
}

TEST_F(CoroutineTest, StartNowRunsTheBodyUntilItsFirstWaitThenGoesOnOnTheExecutor) {
    // Gives the caller a token of its own, so that a token left behind by the body would show up
    // in the comparison after startNow().
    std::stop_source caller;
    base::StopTokenScope scope{caller.get_token()};
    auto flowBody = [this]() -> base::Async<int> {
        log.push_back("before");
        co_await base::yieldAsync();
        log.push_back("after");
        co_return 4;
    };
    auto flow = flowBody();
    flow.startNow(executor);
    // No job has run yet, so "before" was logged on the caller's stack, inside startNow().
    EXPECT_EQ(log, (std::vector<std::string>{"before"}));
    // The body's own token was current only while it ran.
    EXPECT_EQ(base::currentStopToken(), caller.get_token());
    ASSERT_TRUE(runToEnd(flow));
    EXPECT_EQ(log, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(flow.result(), 4);
    EXPECT_THROW(flow.startNow(executor), std::logic_error);
}

TEST_F(CoroutineTest, YieldLetsTheJobsQueuedMeanwhileRunFirst) {
    auto flowBody = [this]() -> base::Async<void> {
        for (int i = 0; i < 2; ++i) {
            log.push_back("work");
            // Posted before the yield, so it stands ahead of the coroutine's own resumption in the
            // queue and gets its turn between two rounds of work.
            executor.post([this] { log.push_back("other job"); });
            co_await base::yieldAsync();
        }
        log.push_back("end");
    };
    auto flow = flowBody();
    flow.start(executor);
    ASSERT_TRUE(runToEnd(flow));
    EXPECT_EQ(log, (std::vector<std::string>{"work", "other job", "work", "other job", "end"}));

    auto cancelledBody = [this]() -> base::Async<void> {
        co_await base::yieldAsync();
        log.push_back("after a cancelled yield");
    };
    auto cancelled = cancelledBody();
    cancelled.start(executor);
    // Cancelled while the start is still queued. The yield then throws instead of returning, so
    // the line after it never logs and "end" from the first flow stays last.
    cancelled.cancel();
    ASSERT_TRUE(runToEnd(cancelled));
    EXPECT_THROW(cancelled.result(), base::CancellationError);
    EXPECT_EQ(log.back(), "end");
}

TEST_F(CoroutineTest, ResultBeforeTheEndIsAnError) {
    auto flowBody = [this]() -> base::Async<int> {
        co_await base::sleepAsync(1s, clock);
        co_return 1;
    };
    auto flow = flowBody();
    flow.start(executor);
    executor.runUntilIdle();
    // The flow is suspended in its sleep. Asking for the result now is an error; it neither blocks
    // nor runs the loop.
    EXPECT_THROW(flow.result(), std::logic_error);
    clock.advance(1s);
    ASSERT_TRUE(runToEnd(flow));
    EXPECT_EQ(flow.result(), 1);
}

TEST_F(CoroutineTest, ResumesOnTheExecutorNotOnTheWorkerThread) {
    const std::thread::id loopThread = std::this_thread::get_id();
    std::thread::id workerThread;
    std::thread::id afterAwait;
    auto flowBody = [&]() -> base::Async<int> {
        const int value = co_await base::Task<int>([&] {
            workerThread = std::this_thread::get_id();
            return 41;
        });
        // Runs after the await, so it records the thread of the resumption, which must be the one
        // running the executor and not the one that computed 41.
        afterAwait = std::this_thread::get_id();
        co_return value + 1;
    };
    auto flow = flowBody();
    flow.start(executor);
    ASSERT_TRUE(runToEnd(flow));
    EXPECT_EQ(flow.result(), 42);
    EXPECT_NE(workerThread, loopThread);
    EXPECT_EQ(afterAwait, loopThread);
}

TEST_F(CoroutineTest, AwaitingATaskNeverBlocksTheLoop) {
    std::latch release(1);
    auto flowBody = [&]() -> base::Async<> {
        log.push_back("waiting");
        co_await base::Task<>([&] { release.wait(); });
        log.push_back("resumed");
    };
    auto flow = flowBody();
    flow.start(executor);
    executor.runUntilIdle();  // would hang if the await blocked
    executor.post([&] { log.push_back("other event"); });
    executor.runUntilIdle();
    // Opened only after "other event" has been logged. The order in the log thus proves that the
    // loop kept running while the task was still blocked.
    release.count_down();
    ASSERT_TRUE(runToEnd(flow));
    EXPECT_EQ(log, (std::vector<std::string>{"waiting", "other event", "resumed"}));
}

TEST_F(CoroutineTest, TwoCoroutinesInterleaveByTheirSleeps) {
    auto make = [this](std::string name, std::chrono::seconds first, std::chrono::seconds second) -> base::Async<> {
        log.push_back(name + " start");
        co_await base::sleepAsync(first, clock);
        log.push_back(name + " after " + std::to_string(first.count()));
        co_await base::sleepAsync(second, clock);
        log.push_back(name + " end");
    };
    auto a = make("a", 2s, 2s);  // wakes at 2 and 4
    auto b = make("b", 1s, 2s);  // wakes at 1 and 3
    a.start(executor);
    b.start(executor);
    executor.runUntilIdle();
    // Steps one second at a time and lets the coroutines run in between, because each sleep counts
    // from the moment it begins. At 1 b wakes and sleeps until 3, at 2 a wakes and sleeps until 4.
    // A single jump of 4s would wake both first sleeps but leave the second ones still to come.
    for (int second = 0; second < 4; ++second) {
        clock.advance(1s);
        executor.runUntilIdle();
    }
    EXPECT_TRUE(a.isDone());
    EXPECT_TRUE(b.isDone());
    EXPECT_EQ(log, (std::vector<std::string>{"a start", "b start", "b after 1", "a after 2", "b end", "a end"}));
}

TEST_F(CoroutineTest, ResumptionsDueTogetherRunInPostingOrderWithOtherEvents) {
    auto make = [this](std::string name) -> base::Async<> {
        co_await base::sleepAsync(1s, clock);
        log.push_back(name);
    };
    auto a = make("a");
    auto b = make("b");
    a.start(executor);
    b.start(executor);
    executor.runUntilIdle();
    // Queued before the clock moves, so it precedes both resumptions, which are posted only when
    // advance() makes the timers due. Those two follow in the order in which the sleeps began.
    executor.post([this] { log.push_back("posted before the wake-up"); });
    clock.advance(1s);
    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"posted before the wake-up", "a", "b"}));
}

TEST_F(CoroutineTest, AwaitedCoroutineRunsInlineOnTheSameExecutor) {
    auto child = [this](int x) -> base::Async<int> {
        log.push_back("child " + std::to_string(x));
        co_return x * 2;
    };
    auto parentBody = [&]() -> base::Async<int> {
        log.push_back("parent");
        // The first child returns 1 * 2 = 2, which the second doubles to 4, the parent's result.
        const int a = co_await child(1);
        const int b = co_await child(a);
        log.push_back("parent end");
        co_return b;
    };
    auto parent = parentBody();
    parent.start(executor);
    // Exactly one job may run. Both children have to start, finish and hand back their values
    // inside it, without a trip through the queue.
    EXPECT_EQ(executor.runOne(), true);
    EXPECT_TRUE(parent.isDone()) << "awaiting a coroutine that does not suspend took extra loop turns";
    EXPECT_EQ(parent.result(), 4);
    EXPECT_EQ(log, (std::vector<std::string>{"parent", "child 1", "child 2", "parent end"}));
}

TEST_F(CoroutineTest, ExceptionsPropagateFromChildrenAndTasks) {
    auto failingChild = []() -> base::Async<int> {
        throw std::runtime_error("child failed");
        // Never reached, but it makes the lambda a coroutine: the exception is then kept in the
        // child and comes out at the parent's co_await.
        co_return 0;
    };
    auto flowBody = [&]() -> base::Async<std::string> {
        std::string seen;
        try {
            co_await failingChild();
        } catch (const std::runtime_error& error) {
            seen += error.what();
        }
        try {
            co_await base::Task<>([] { throw std::runtime_error("task failed"); });
        } catch (const std::runtime_error& error) {
            seen += std::string(", ") + error.what();
        }
        // Carries both caught messages out in a third exception, so result() shows at once that
        // each await threw inside its own try block and that the body's own exception reaches the
        // caller.
        throw std::logic_error(seen);
    };
    auto flow = flowBody();
    flow.start(executor);
    ASSERT_TRUE(runToEnd(flow));
    try {
        flow.result();
        FAIL() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "child failed, task failed");
    }
}

TEST_F(CoroutineTest, CancelWakesASleepAndReachesAwaitedChildren) {
    bool childSawCancellation = false;
    auto child = [&]() -> base::Async<> {
        try {
            co_await base::sleepAsync(1h, clock);
        } catch (const base::CancellationError&) {
            childSawCancellation = true;
            // Rethrown so that the parent ends as cancelled too; swallowing it here would let the
            // parent finish normally.
            throw;
        }
    };
    auto parentBody = [&]() -> base::Async<> { co_await child(); };
    auto parent = parentBody();
    parent.start(executor);
    executor.runUntilIdle();
    // One pending timer proves that the child has reached its sleep, so the cancel below has to
    // wake it there.
    ASSERT_EQ(clock.pendingTimers(), 1u);

    parent.cancel();
    ASSERT_TRUE(runToEnd(parent));
    EXPECT_TRUE(childSawCancellation);
    EXPECT_THROW(parent.result(), base::CancellationError);
    // The cancelled sleep must take its timer out of the clock, although the hour has not passed.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(CoroutineTest, CancellationFromAnotherThreadResumesOnTheExecutor) {
    std::thread::id resumedOn;
    auto flowBody = [&]() -> base::Async<> {
        try {
            co_await base::sleepAsync(1h, clock);
        } catch (const base::CancellationError&) {
            resumedOn = std::this_thread::get_id();
        }
    };
    auto flow = flowBody();
    flow.start(executor);
    executor.runUntilIdle();
    std::thread canceller([&] { flow.cancel(); });
    // The loop keeps running on this thread while the other one cancels. The wake-up must arrive
    // as a job here, and the handler must not run on the cancelling thread.
    ASSERT_TRUE(runToEnd(flow));
    // The thread uses `flow` by reference, so it has to end before the flow goes out of scope.
    canceller.join();
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST_F(CoroutineTest, TasksStartedInTheBodyInheritItsCancellation) {
    std::latch taskWaiting(1);
    auto flowBody = [&]() -> base::Async<bool> {
        EXPECT_TRUE(base::currentStopToken().stop_possible());
        // Created while the body runs, so it picks up the body's token as the one to follow.
        // Nobody cancels the task directly in this test.
        base::Task<> task([&] {
            taskWaiting.count_down();
            base::sleepFor(1h, clock);
        });
        try {
            co_await task;
        } catch (const base::CancellationError&) {
            // Tells whether the coroutine itself counts as cancelled at this point, and not only
            // the task it awaited.
            co_return base::isCancelled();
        }
        co_return false;
    };
    auto flow = flowBody();
    flow.start(executor);
    executor.runUntilIdle();
    // Makes sure the task's body is already running when the cancel comes, so the cancel has to
    // reach work in progress.
    taskWaiting.wait();
    flow.cancel();
    ASSERT_TRUE(runToEnd(flow));
    EXPECT_TRUE(flow.result()) << "the task was not cancelled with its coroutine";
    EXPECT_FALSE(base::currentStopToken().stop_possible()) << "a coroutine's token leaked out of the loop";
}

TEST_F(CoroutineTest, AwaitedTaskDroppedMeanwhileEndsTheAwaitWithItsCancellation) {
    auto task = std::make_unique<base::Task<int>>(base::Task<int>::detached([&] {
        base::sleepFor(1h, clock);
        return 1;
    }));
    auto flowBody = [&]() -> base::Async<int> { co_return co_await *task; };
    auto flow = flowBody();
    flow.start(executor);
    executor.runUntilIdle();
    // The timer is added on the task's thread, which running the executor dry does not wait for.
    // Only after this is the work known to be inside its sleep.
    ASSERT_TRUE(clock.waitForPendingTimers(1));
    task.reset();  // cancels and joins the work
    // The flow itself was never cancelled; it ends because the awaited task did, with the task's
    // CancellationError as its outcome.
    ASSERT_TRUE(runToEnd(flow));
    EXPECT_THROW(flow.result(), base::CancellationError);
}

TEST_F(CoroutineTest, SleepInAnAlreadyCancelledCoroutineThrowsAtOnce) {
    // The second half of the test: the body polls the token by itself, so a cancel from before the
    // start must already be visible on its first line.
    auto flow = [&]() -> base::Async<> {
        base::checkCancellation();
        log.push_back("unreachable");
        co_return;
    };
    auto sleeperBody = [&]() -> base::Async<> { co_await base::sleepAsync(1s, clock); };
    auto sleeper = sleeperBody();
    // The cancel is remembered until the start. The body is still queued and run, and the sleep
    // then throws without adding a timer to the clock.
    sleeper.cancel();
    sleeper.start(executor);
    executor.runUntilIdle();
    ASSERT_TRUE(sleeper.isDone());
    EXPECT_THROW(sleeper.result(), base::CancellationError);
    EXPECT_EQ(clock.pendingTimers(), 0u);

    auto checker = flow();
    checker.cancel();
    checker.start(executor);
    executor.runUntilIdle();
    EXPECT_THROW(checker.result(), base::CancellationError);
    EXPECT_TRUE(log.empty());
}

TEST_F(CoroutineTest, AnEndlessSleepWaitsForCancellation) {
    clock.advance(1s);  // a sleep added to a moved clock must not wrap round
    // Duration::max() added to a clock that already stands at 1s would overflow. A wrapped
    // deadline would lie in the past and end the sleep at once.
    auto sleeperBody = [&]() -> base::Async<> { co_await base::sleepAsync(base::Clock::Duration::max(), clock); };
    auto sleeper = sleeperBody();
    sleeper.start(executor);
    executor.runUntilIdle();
    // A whole day passes to show that the sleep has no reachable deadline; only the cancel below
    // ends it.
    clock.advance(24h);
    executor.runUntilIdle();
    EXPECT_FALSE(sleeper.isDone());
    sleeper.cancel();
    ASSERT_TRUE(runToEnd(sleeper));
    EXPECT_THROW(sleeper.result(), base::CancellationError);
}

TEST_F(CoroutineTest, AnotherCoroutineCanAwaitAStartedOne) {
    auto producerBody = [&]() -> base::Async<std::string> {
        co_await base::sleepAsync(1s, clock);
        co_return std::string("model ready");
    };
    auto producer = producerBody();
    producer.start(executor);
    // Awaits a flow that is already running. It is not started again: the consumer merely waits
    // for its end.
    auto consumerBody = [&]() -> base::Async<std::string> { co_return "got " + co_await producer; };
    auto consumer = consumerBody();
    consumer.start(executor);
    executor.runUntilIdle();
    EXPECT_FALSE(consumer.isDone());
    producer.cancel();  // a second awaiter does not adopt the first's cancellation...
    consumer.cancel();  // ...nor does cancelling the waiter cancel what it awaits
    clock.advance(1s);
    ASSERT_TRUE(runToEnd(consumer));
    EXPECT_THROW(consumer.result(), base::CancellationError);
}

TEST_F(CoroutineTest, AwaitingAFinishedCoroutineGivesItsResult) {
    auto producerBody = []() -> base::Async<int> { co_return 9; };
    auto producer = producerBody();
    producer.start(executor);
    executor.runUntilIdle();
    // The producer has finished before the consumer starts, so no later event could wake the
    // consumer; the await has to take the stored value. co_await binds tighter than +, which gives
    // 9 + 1 = 10.
    auto consumerBody = [&]() -> base::Async<int> { co_return co_await producer + 1; };
    auto consumer = consumerBody();
    consumer.start(executor);
    ASSERT_TRUE(runToEnd(consumer));
    EXPECT_EQ(consumer.result(), 10);
}

TEST_F(CoroutineTest, FramesAreFreedWhenFinishedOrNeverStarted) {
    // Each live frame holds one copy, so use_count() is 1 plus the number of frames that still
    // exist.
    auto witness = std::make_shared<int>(0);
    // The witness is passed as a parameter because parameters are copied into the coroutine frame,
    // while a capture would stay in the lambda object and say nothing about the frame.
    auto holder = [](std::shared_ptr<int> held) -> base::Async<> {
        (void)held;
        co_return;
    };
    {
        auto never = holder(witness);
        EXPECT_EQ(witness.use_count(), 2);
    }
    EXPECT_EQ(witness.use_count(), 1) << "an unstarted coroutine was not destroyed";

    holder(witness).start(executor);  // detached: the handle is gone at once
    // The queued start alone keeps the frame alive now.
    EXPECT_EQ(witness.use_count(), 2);
    ASSERT_TRUE(executor.runOne());
    EXPECT_EQ(witness.use_count(), 1) << "a finished detached coroutine kept its frame";
    EXPECT_EQ(executor.pending(), 0u) << "freeing the frame must not depend on a later job";

    // A child awaited inline and its parent are both gone once the parent
    // finishes, even when the executor never runs another job.
    auto parentBody = [&holder, &witness]() -> base::Async<> { co_await holder(witness); };
    auto parent = parentBody();
    parent.start(executor);
    ASSERT_TRUE(executor.runOne());
    ASSERT_TRUE(parent.isDone());
    // The parent's handle is still in scope here, so the count shows that the child's frame went
    // as soon as the child was done.
    EXPECT_EQ(witness.use_count(), 1) << "a finished child kept its frame";
}

TEST_F(CoroutineTest, AnExecutorThatDropsItsJobsFreesTheWaitingFrames) {
    // Each case leaves a coroutine waiting for a job on an executor that is
    // then destroyed unrun: the frame, and every frame that awaited it
    // inline, must go with the job instead of leaking.
    auto witness = std::make_shared<int>(0);
    auto sleeper = [](std::shared_ptr<int> held, base::Clock& clock) -> base::Async<> {
        co_await base::sleepAsync(1s, clock);
        (void)held;
    };
    // The task waits for its gate, opened once the coroutine has suspended
    // on it: a task that finished first would leave nothing waiting.
    auto taskWaiter = [](std::shared_ptr<int> held, std::shared_ptr<std::latch> gate) -> base::Async<int> {
        // The task shares ownership of the gate, since its thread may still be using the latch
        // after the callback that created it has returned.
        base::Task<int> task([gate] {
            gate->wait();
            return 1;
        });
        co_return co_await task + *held;
    };
    struct Case {
        const char* name;
        // Brings a coroutine to its waiting point on the given executor and returns without
        // running the last job. Handles local to the callback are gone by then, so only the
        // pending work still holds the frames.
        std::function<void(base::ManualExecutor&)> leave;
    };
    // The first row's gate is never opened. That blocks nobody, because the body, and with it the
    // task that would wait on the gate, never runs.
    const Case cases[] = {
        {"a start that never ran",
         [&](base::ManualExecutor& e) { taskWaiter(witness, std::make_shared<std::latch>(1)).start(e); }},
        {"a finished task's resumption",
         [&](base::ManualExecutor& e) {
             auto gate = std::make_shared<std::latch>(1);
             auto flow = taskWaiter(witness, gate);
             flow.start(e);
             // One job takes the coroutine to its await. Opening the gate only afterwards makes
             // the task's completion post a resumption, which is then left unrun.
             e.runOne();
             gate->count_down();
         }},
        {"a parent awaiting a child inline",
         [&](base::ManualExecutor& e) {
             // The child is moved into the parent's frame, and each of the two frames holds a
             // witness. Dropping the child's resumption must therefore free both.
             auto parent = [](base::Async<int> child, std::shared_ptr<int> held) -> base::Async<> {
                 co_await child;
                 (void)held;
             };
             auto gate = std::make_shared<std::latch>(1);
             parent(taskWaiter(witness, gate), witness).start(e);
             e.runOne();
             gate->count_down();
         }},
        {"a woken sleep",
         [&](base::ManualExecutor& e) {
             sleeper(witness, clock).start(e);
             e.runOne();
             // Makes the sleep due, which queues the resumption but does not run it. The fixture's
             // clock is shared by the rows and keeps its time; each sleep counts from where the
             // clock stands.
             clock.advance(1s);
         }},
        {"a second awaiter of a started coroutine",
         [&](base::ManualExecutor& e) {
             // Shared, because the waiter's frame has to keep the flow it awaits alive after this
             // callback has returned.
             auto shared = std::make_shared<base::Async<>>(sleeper(witness, clock));
             shared->start(e);
             auto waiter = [](std::shared_ptr<base::Async<>> other, std::shared_ptr<int> held) -> base::Async<> {
                 co_await *other;
                 (void)held;
             };
             waiter(shared, witness).start(e);
             // Two starts are queued, so both must run: the sleeper reaches its sleep and the
             // waiter suspends on it. The advance then queues only the sleeper's wake-up, and the
             // waiter's frame depends on that one job.
             e.runUntilIdle();
             clock.advance(1s);
         }},
    };
    for (const Case& c : cases) {
        {
            // Lives in an inner block so that it is destroyed, with its jobs unrun, before the
            // final count is taken.
            base::ManualExecutor dropping;
            c.leave(dropping);
            // Let a task's thread post its resumption before the executor goes.
            for (int i = 0; i < 200 && dropping.pending() == 0; ++i) std::this_thread::sleep_for(5ms);
            // Guards the check after the block: had every frame already finished, a count of 1
            // there would prove nothing.
            EXPECT_GT(witness.use_count(), 1) << c.name << ": nothing was waiting";
        }
        EXPECT_EQ(witness.use_count(), 1) << c.name << ": a frame leaked with the dropped job";
    }
}

}  // namespace
