#include "mlrt/ops/thread_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mlrt {
namespace {

// Every index of a job runs exactly once, whatever the split; a job of
// more tasks than one claim word counts (2^20 - 1) runs as several.
TEST(ThreadPool, RunsEveryTaskOnce) {
    ThreadPool pool(4);
    for (std::int64_t tasks : {0, 1, 2, 3, 4, 5, 17, 1000, (1 << 20) + 2}) {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(tasks));
        pool.run(tasks, [&](std::int64_t i) { hits[static_cast<std::size_t>(i)].fetch_add(1); });
        for (std::int64_t i = 0; i < tasks; ++i) EXPECT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << tasks;
    }
}

TEST(ThreadPool, RethrowsTheFirstFailureAfterEveryTaskFinished) {
    ThreadPool pool(4);
    std::atomic<int> finished{0};
    EXPECT_THROW(pool.run(64,
                          [&](std::int64_t i) {
                              if (i == 7) throw std::runtime_error("task 7");
                              finished.fetch_add(1);
                          }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 63);
    // The pool stays usable after a failure.
    std::atomic<int> again{0};
    pool.run(8, [&](std::int64_t) { again.fetch_add(1); });
    EXPECT_EQ(again.load(), 8);
}

// A task that itself asks for parallel work, and callers that find the pool
// busy, run that work inline instead of waiting for the pool.
TEST(ThreadPool, NestedAndConcurrentCallsComplete) {
    ThreadPool pool(3);
    std::atomic<std::int64_t> sum{0};
    pool.run(6, [&](std::int64_t i) { pool.run(10, [&](std::int64_t j) { sum.fetch_add(i * 10 + j); }); });
    EXPECT_EQ(sum.load(), 59 * 60 / 2);

    std::vector<std::thread> callers;
    std::vector<std::int64_t> totals(6, 0);
    for (std::size_t t = 0; t < totals.size(); ++t)
        callers.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                std::atomic<std::int64_t> s{0};
                pool.run(32, [&](std::int64_t i) { s.fetch_add(i); });
                totals[t] += s.load();
            }
        });
    for (auto& c : callers) c.join();
    for (auto total : totals) EXPECT_EQ(total, 50 * (31 * 32 / 2));
}

// Ranges tile [0, count) without gaps or overlaps, and small jobs stay on the
// calling thread as a single call.
TEST(ThreadPool, ParallelRangesTileTheWholeRangeAndKeepSmallJobsInline) {
    ThreadPool pool(4);
    struct Case {
        std::int64_t count;
        double itemCost;
        bool expectSplit;
        double minimumWork = 0;  // a caller's lower minimum; 0: the pool's
    };
    const std::vector<Case> cases = {
        {10, 1.0, false},             // a few nanoseconds of work
        {100000, 0.25, false},        // 25 µs: less than two threads' minimum
        {100000, 4.0, true},          // 400 µs
        {7, 1e6, true},               // few items, each heavy
        {1000003, 0.5, true},         // count not divisible by the parts
        {100000, 0.5, false},         // 50 µs: one thread's worth
        {100000, 0.5, true, 20000},   // the same for work that asks for 20 µs per thread
        {100000, 0.1, false, 20000},  // 10 µs stays inline even then
        {100000, 4.0, true, 1e9},     // a higher minimum never replaces the pool's
    };
    for (auto& c : cases) {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(c.count));
        std::atomic<int> calls{0};
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> elsewhere{false};
        parallelRanges(
            &pool, c.count, c.itemCost,
            [&](std::int64_t b, std::int64_t e) {
                calls.fetch_add(1);
                if (std::this_thread::get_id() != caller) elsewhere = true;
                for (std::int64_t i = b; i < e; ++i) hits[static_cast<std::size_t>(i)].fetch_add(1);
            },
            c.minimumWork);
        for (std::int64_t i = 0; i < c.count; ++i) ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << c.count;
        if (c.expectSplit) {
            EXPECT_GT(calls.load(), 1) << c.count;
        } else {
            EXPECT_EQ(calls.load(), 1) << c.count;
            EXPECT_FALSE(elsewhere.load()) << c.count;
        }
    }
    int nullCalls = 0;
    parallelRanges(nullptr, 1000000, 100.0, [&](std::int64_t b, std::int64_t e) {
        ++nullCalls;
        EXPECT_EQ(b, 0);
        EXPECT_EQ(e, 1000000);
    });
    EXPECT_EQ(nullCalls, 1);
}

// Shrinking ranges tile [0, count) in order: each takes 1/(2 threads) of
// what is left (rounded up), never fewer than the smallest nor more than is
// left, so the first round is large and the last ranges small.
TEST(ThreadPool, ShrinkingRangesTakeAShareOfWhatIsLeft) {
    struct Case {
        std::int64_t count, threads, smallest;
        std::vector<std::int64_t> bounds;
    };
    const std::vector<Case> cases = {
        {32, 8, 1, {0, 2, 4, 6, 8, 10, 12, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}},
        {100, 2, 10, {0, 25, 44, 58, 69, 79, 89, 99, 100}},
        {5, 4, 3, {0, 3, 5}},  // the last range is what is left
        {1, 8, 1, {0, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(shrinkingRanges(c.count, c.threads, c.smallest), c.bounds) << c.count;
}

// A large job is cut into more ranges than threads, claimed as threads come
// free: the first ones larger than an equal split's, the last ones half as
// large, so a thread that starts late or runs slowly takes fewer of them
// instead of holding the call up. A job of up to one part per thread comes
// in one round of equal ranges.
TEST(ThreadPool, LargeJobsSplitIntoRangesThatShrink) {
    ThreadPool pool(4, 1000.0);
    const auto rangesOf = [&](std::int64_t count, double itemCost) {
        std::mutex mutex;
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        parallelRanges(&pool, count, itemCost, [&](std::int64_t b, std::int64_t e) {
            std::lock_guard lock(mutex);
            ranges.emplace_back(b, e);
        });
        std::sort(ranges.begin(), ranges.end());
        return ranges;
    };
    // Ranges claimed in order that only shrink, from an eighth of the job
    // down to a floor: half an equal part's items, or as few as hold the
    // pool's minimum work of a part (1000) when items are costly.
    struct Case {
        double itemCost;
        std::int64_t first, smallest;
    };
    // 100 per item: 16 parts' worth (equal ones would hold 62 or 63 items),
    // down to 10 items. 10 per item: 10 parts' worth, down to half of 100.
    for (const Case& c : {Case{100.0, 125, 10}, Case{10.0, 125, 50}}) {
        SCOPED_TRACE(c.itemCost);
        const auto ranges = rangesOf(1000, c.itemCost);
        ASSERT_GT(ranges.size(), 4u);
        EXPECT_EQ(ranges.front(), std::make_pair(std::int64_t{0}, c.first));
        EXPECT_EQ(ranges[ranges.size() - 2].second - ranges[ranges.size() - 2].first, c.smallest);
        EXPECT_EQ(ranges.back().second, 1000);
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            EXPECT_EQ(ranges[i].first, ranges[i - 1].second);
            EXPECT_LE(ranges[i].second - ranges[i].first, ranges[i - 1].second - ranges[i - 1].first);
        }
    }
    // 3.5 parts' worth on 4 threads: three equal ranges.
    const std::vector<std::pair<std::int64_t, std::int64_t>> three = {{0, 333}, {333, 666}, {666, 1000}};
    EXPECT_EQ(rangesOf(1000, 3.5), three);
}

// Workers that went to sleep between jobs are woken by the next one: each
// job's tasks wait until all of them run at once, which only happens when
// every worker took part.
TEST(ThreadPool, WorkersAsleepBetweenJobsWakeForTheNextOne) {
    constexpr int kThreads = 4;
    ThreadPool pool(kThreads);
    for (int round = 0; round < 20; ++round) {
        // Longer than any worker watches for a next job before it sleeps.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 == 0 ? 3 : 0));
        std::atomic<int> started{0};
        std::atomic<bool> allTogether{true};
        pool.run(kThreads, [&](std::int64_t) {
            started.fetch_add(1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (started.load() < kThreads) {
                if (std::chrono::steady_clock::now() > until) {
                    allTogether = false;
                    return;
                }
                std::this_thread::yield();
            }
        });
        ASSERT_TRUE(allTogether.load()) << "round " << round;
    }
}

// The scheduler states of this process's pool workers ('S' while one
// sleeps on its futex, 'R' while it watches for a job).
std::string workerStates() {
    std::string states;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "mlrt-worker") continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the parenthesised name.
        if (auto close = line.rfind(')'); close != std::string::npos && close + 2 < line.size())
            states += line[close + 2];
    }
    return states;
}

// Whether the states of this process's pool workers come to satisfy
// `holds`, sampled until they do or `bound` passes.
bool workersWithin(bool (*holds)(const std::string& states), std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (holds(workerStates())) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
// Every worker asleep ('S'), or every one awake (any other state: 'R' while
// one watches for a job, runnable or not).
bool allAsleepWithin(std::chrono::seconds bound) {
    return workersWithin(
        [](const std::string& s) { return !s.empty() && s.find_first_not_of('S') == std::string::npos; }, bound);
}
bool allAwakeWithin(std::chrono::seconds bound) {
    return workersWithin([](const std::string& s) { return !s.empty() && s.find('S') == std::string::npos; }, bound);
}
// No worker left: a joined worker of an earlier test's pool may still be
// listed for a moment while its exit runs on a busy machine.
bool noWorkersWithin(std::chrono::seconds bound) {
    return workersWithin([](const std::string& s) { return s.empty(); }, bound);
}

// Watches whose length no loaded machine outlasts: a thread seen asleep
// during one did not watch, however late the scheduler ran it.
constexpr WatchLengths kWatchForAMinute{std::chrono::microseconds(100), std::chrono::minutes(1)};

// A watch wakes the sleeping workers of a pool that has split work and
// keeps them watching while it is held, not the short watch between jobs;
// they sleep again once it ends. A pool that never split work starts no
// worker for a watch.
TEST(ThreadPool, AWatchWakesTheWorkersForAWhile) {
    {
        ASSERT_TRUE(noWorkersWithin(std::chrono::seconds(20))) << workerStates();
        ThreadPool unused(4);
        ThreadPool::Watch watch(&unused);
        EXPECT_EQ(workerStates(), "");
    }
    ThreadPool pool(4, ThreadPool::kDefaultMinimumWork, kWatchForAMinute);
    pool.run(8, [](std::int64_t) {});
    ASSERT_TRUE(allAsleepWithin(std::chrono::seconds(20))) << workerStates();
    {
        ThreadPool::Watch watch(&pool);
        ASSERT_TRUE(allAwakeWithin(std::chrono::seconds(20))) << workerStates();
        // Far past the short watch between jobs, they still watch.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string states = workerStates();
        EXPECT_EQ(states.size(), 3u);
        EXPECT_EQ(states.find('S'), std::string::npos) << states;
        std::atomic<int> hits{0};
        pool.run(8, [&](std::int64_t) { hits.fetch_add(1); });
        EXPECT_EQ(hits.load(), 8);
    }
    EXPECT_TRUE(allAsleepWithin(std::chrono::seconds(20))) << workerStates();
}

// With the watch lengths a model runs with, a held watch with no job for
// a long while still ends in sleep: an idle model costs nothing.
TEST(ThreadPool, WorkersSleepThroughALongWatchWithoutJobs) {
    ThreadPool pool(4);
    pool.run(8, [](std::int64_t) {});
    ThreadPool::Watch watch(&pool);
    EXPECT_TRUE(allAsleepWithin(std::chrono::seconds(20))) << workerStates();
}

// The scheduler state of one of this process's threads ('R', 'S', ...).
char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// The states the caller's thread was seen in while it waited for the last
// task of a two-task job: its own task ends once the other has begun on a
// worker, which then reads the caller's state until `enough` accepts what
// it has seen or `bound` passes.
std::string callerStatesWhileWaiting(ThreadPool& pool, bool (*enough)(const std::string&),
                                     std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    const pid_t caller = gettid();
    std::string seen;
    std::atomic<bool> workerBegan{false}, callerDone{false};
    pool.run(2, [&](std::int64_t) {
        const auto limit = Clock::now() + std::chrono::seconds(20);
        if (gettid() == caller) {
            while (!workerBegan.load() && Clock::now() < limit) std::this_thread::yield();
            callerDone.store(true);
            return;
        }
        workerBegan.store(true);
        while (!callerDone.load() && Clock::now() < limit) std::this_thread::yield();
        if (!callerDone.load()) return;
        for (const auto until = Clock::now() + bound; !enough(seen) && Clock::now() < until;) {
            seen += threadState(caller);
            std::this_thread::yield();
        }
    });
    return seen;
}

// The caller waits for the last task of its own job on the critical path:
// under a watch it keeps watching for it as the workers do, rather than
// sleeping after microseconds and waiting for its core to wake. Without a
// watch it sleeps, so an idle model costs nothing.
TEST(ThreadPool, UnderAWatchTheCallerWatchesForItsJobsLastTask) {
    ThreadPool pool(2, ThreadPool::kDefaultMinimumWork, kWatchForAMinute);
    const auto sawSleep = [](const std::string& seen) { return seen.find('S') != std::string::npos; };
    const std::string unwatched = callerStatesWhileWaiting(pool, sawSleep, std::chrono::seconds(20));
    EXPECT_TRUE(sawSleep(unwatched)) << "without a watch the waiting caller sleeps: " << unwatched;

    ThreadPool::Watch watch(&pool);
    const std::string watched = callerStatesWhileWaiting(pool, sawSleep, std::chrono::milliseconds(200));
    ASSERT_FALSE(watched.empty()) << "no task ran on a worker";
    EXPECT_FALSE(sawSleep(watched)) << watched;
}

}  // namespace
}  // namespace mlrt
