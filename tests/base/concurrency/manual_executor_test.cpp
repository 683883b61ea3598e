/*
 * Drives a job queue that holds what it is given until a test runs it through runOne, runUntilIdle
 * or runUntil. The posted lambdas write to locals captured by reference, and the tests read those
 * locals to see what ran and in which order. One case posts from a second thread, and the last
 * destroys the queue with work still in it.
 */
#include "base/concurrency/manual_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/concurrency/cancellation.h"

namespace {

using namespace std::chrono_literals;

TEST(ManualExecutor, RunsJobsInPostingOrderOnlyWhenAsked) {
    base::ManualExecutor executor;
    std::vector<int> ran;
    // Job 1 posts job 3 while running, so 3 lands behind the already queued 2. runOne takes 1, and
    // runUntilIdle then counts two jobs, 2 and 3.
    executor.post([&] {
        ran.push_back(1);
        executor.post([&] { ran.push_back(3); });
    });
    executor.post([&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(executor.pending(), 2u);

    EXPECT_TRUE(executor.runOne());
    EXPECT_EQ(ran, (std::vector<int>{1}));
    EXPECT_EQ(executor.runUntilIdle(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(executor.runOne());
}

TEST(ManualExecutor, RunUntilWaitsForPostsFromOtherThreads) {
    base::ManualExecutor executor;
    bool done = false;
    // The other thread just queues the write to the plain bool; it is runUntil that runs the job
    // between checks of the predicate.
    std::thread poster([&] { executor.post([&] { done = true; }); });
    EXPECT_TRUE(executor.runUntil([&] { return done; }));
    poster.join();
}

TEST(ManualExecutor, RunUntilGivesUpAfterItsTimeout) {
    base::ManualExecutor executor;
    EXPECT_FALSE(executor.runUntil([] { return false; }, 1ms));
}

TEST(ManualExecutor, JobsRunWithoutTheCallersStopToken) {
    base::ManualExecutor executor;
    std::stop_source source;
    // This thread has a real token while it drains the queue, yet the job must see none, and the
    // token must be current again afterwards.
    base::StopTokenScope scope(source.get_token());
    bool hadToken = true;
    executor.post([&] { hadToken = base::currentStopToken().stop_possible(); });
    executor.runUntilIdle();
    EXPECT_FALSE(hadToken);
    EXPECT_EQ(base::currentStopToken(), source.get_token());
}

TEST(ManualExecutor, DestructionDropsQueuedJobsWithoutRunningThem) {
    auto witness = std::make_shared<int>(0);
    bool ran = false;
    {
        base::ManualExecutor executor;
        // The queued closure holds a second reference to witness, so a count back at 1 shows that
        // the closure was destroyed, not leaked.
        executor.post([&ran, witness] { ran = true; });
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(witness.use_count(), 1);
}

}  // namespace
