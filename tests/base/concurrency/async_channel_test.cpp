/*
 * Drives a base::AsyncChannel from both ends: a producer calls yield, finish or cancel, and a
 * consumer calls next until it gets nullopt. A channel object is a handle, so a lambda that
 * captures it by value works on the same channel as the test. Tests on one thread fill the buffer
 * first and drain it afterwards; those that need a consumer already running put it in a base::Task
 * and collect its value with wait(). The end of a channel is observed through the termination
 * callback, which must report exactly one reason however many calls try to end it.
 */
#include "base/concurrency/async_channel.h"

#include <gtest/gtest.h>

#include <latch>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/concurrency/task.h"

namespace {

using base::BufferingPolicy;
using Kind = base::YieldResult<int>::Kind;

// Finishes before reading, because next() on an open, empty channel would block the test thread.
// Once finished, the channel hands out what is still buffered and then nullopt, which ends the
// loop.
std::vector<int> drainFinished(const base::AsyncChannel<int>& channel) {
    channel.finish();
    std::vector<int> out;
    while (auto element = channel.next()) out.push_back(*element);
    return out;
}

// The expected outcome of one yield. `remaining` is compared only for an enqueued element, so its
// value in a dropped row is a filler.
struct Yielded {
    Kind kind;
    std::size_t remaining;
    std::optional<int> dropped;
};

// No consumer waits here, so the policy alone decides. With "newest 2", yielding 3 into {1, 2}
// pushes out 1, which comes back as dropped, and {2, 3} is left; with "oldest 2" the 3 itself
// comes back and {1, 2} stays.
TEST(AsyncChannel, BufferingPoliciesReportWhatTheyKeepAndDrop) {
    constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
    struct Case {
        const char* name;
        BufferingPolicy policy;
        std::vector<Yielded> results;  // for yields of 1, 2, 3
        std::vector<int> received;
    };
    const std::vector<Case> cases = {
        {"unbounded",
         BufferingPolicy::unbounded(),
         {{Kind::enqueued, unlimited, {}}, {Kind::enqueued, unlimited, {}}, {Kind::enqueued, unlimited, {}}},
         {1, 2, 3}},
        {"oldest 2: the new element is dropped",
         BufferingPolicy::bufferingOldest(2),
         {{Kind::enqueued, 1, {}}, {Kind::enqueued, 0, {}}, {Kind::dropped, 0, 3}},
         {1, 2}},
        {"newest 2: the oldest buffered element is dropped",
         BufferingPolicy::bufferingNewest(2),
         {{Kind::enqueued, 1, {}}, {Kind::enqueued, 0, {}}, {Kind::dropped, 0, 1}},
         {2, 3}},
        {"oldest 0 keeps nothing",
         BufferingPolicy::bufferingOldest(0),
         {{Kind::dropped, 0, 1}, {Kind::dropped, 0, 2}, {Kind::dropped, 0, 3}},
         {}},
        {"newest 0 keeps nothing",
         BufferingPolicy::bufferingNewest(0),
         {{Kind::dropped, 0, 1}, {Kind::dropped, 0, 2}, {Kind::dropped, 0, 3}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::AsyncChannel<int> channel(c.policy);
        // Indexes c.results directly, so every row must list three outcomes.
        for (int i = 0; i < 3; ++i) {
            const base::YieldResult<int> result = channel.yield(i + 1);
            EXPECT_EQ(result.kind, c.results[i].kind) << "yield " << i + 1;
            if (result.isEnqueued()) {
                EXPECT_EQ(result.remaining, c.results[i].remaining) << "yield " << i + 1;
            }
            EXPECT_EQ(result.dropped, c.results[i].dropped) << "yield " << i + 1;
        }
        EXPECT_EQ(drainFinished(channel), c.received);
    }
}

// The buffer of two is full after 1 and 2. Taking 1 leaves one free place, so 3 goes in without a
// drop and `remaining` falls back to 0.
TEST(AsyncChannel, TakingAnElementFreesAPlace) {
    base::AsyncChannel<int> channel(BufferingPolicy::bufferingNewest(2));
    channel.yield(1);
    channel.yield(2);
    EXPECT_EQ(channel.next(), 1);
    const auto result = channel.yield(3);
    EXPECT_TRUE(result.isEnqueued());
    EXPECT_EQ(result.remaining, 0u);
    EXPECT_EQ(drainFinished(channel), (std::vector<int>{2, 3}));
}

TEST(AsyncChannel, AWaitingConsumerTakesElementsEvenWithoutBufferSpace) {
    base::AsyncChannel<int> channel(BufferingPolicy::bufferingNewest(0));
    base::Task<std::optional<int>> consumer([channel] { return channel.next(); });
    // Until the consumer waits, nothing fits; once it does, the element goes
    // straight to it and counts as enqueued.
    int element = 0;
    // The test cannot see when the consumer reaches next(), so it keeps trying with a new number
    // each round. A refused number must come back as its own `dropped`; the first accepted one is
    // what the consumer has to return.
    for (;; ++element) {
        const base::YieldResult<int> result = channel.yield(element);
        if (result.isEnqueued()) {
            EXPECT_EQ(result.remaining, 0u);
            break;
        }
        ASSERT_EQ(result.dropped, element);
        std::this_thread::yield();
    }
    EXPECT_EQ(consumer.wait(), element);
}

TEST(AsyncChannel, FinishDeliversBufferedElementsThenEnds) {
    base::AsyncChannel<std::string> channel;
    std::vector<base::ChannelTermination> terminations;
    channel.setOnTermination([&](base::ChannelTermination why) { terminations.push_back(why); });
    channel.yield("a");
    channel.yield("b");
    channel.finish();
    // The second finish must change nothing: the callback list checked at the end holds a single
    // entry.
    channel.finish();
    // A yield after the end is refused, yet "a" and "b" from before it are still delivered.
    EXPECT_TRUE(channel.yield("late").isTerminated());
    EXPECT_EQ(channel.next(), "a");
    EXPECT_EQ(channel.next(), "b");
    EXPECT_EQ(channel.next(), std::nullopt);
    EXPECT_EQ(channel.next(), std::nullopt);
    EXPECT_EQ(terminations, (std::vector{base::ChannelTermination::finished}));
}

TEST(AsyncChannel, FinishWithErrorThrowsItOnceAfterTheBufferedElements) {
    base::AsyncChannel<int> channel(BufferingPolicy::bufferingNewest(256));
    channel.yield(7);
    channel.finish(std::make_exception_ptr(std::runtime_error("buffer overflow")));
    EXPECT_EQ(channel.next(), 7);
    // The error takes the place of the first end-of-channel answer, after the buffered 7. It is
    // consumed by being thrown, so the next call gives a plain nullopt.
    EXPECT_THROW(channel.next(), std::runtime_error);
    EXPECT_EQ(channel.next(), std::nullopt);
}

TEST(AsyncChannel, BlockingNextReceivesElementsYieldedLater) {
    base::AsyncChannel<int> channel;
    base::Task<std::vector<int>> consumer([channel] {
        std::vector<int> received;
        while (auto element = channel.next()) received.push_back(*element);
        return received;
    });
    // The default channel must accept all 100 elements, whether the consumer keeps up, lags behind
    // or has not started yet.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(channel.yield(i).isEnqueued());
    // Without this the consumer's loop would never see nullopt, and wait() below would block.
    channel.finish();
    const std::vector<int>& received = consumer.wait();
    ASSERT_EQ(received.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(received[i], i);
}

TEST(AsyncChannel, CancellingTheConsumerTerminatesTheChannel) {
    base::AsyncChannel<int> channel;
    std::latch terminated(1);
    std::vector<base::ChannelTermination> terminations;
    // The callback refers to locals of this test, so termination has to be reported before they go
    // out of scope.
    channel.setOnTermination([&](base::ChannelTermination why) {
        terminations.push_back(why);
        terminated.count_down();
    });
    base::Task<std::optional<int>> consumer([channel] { return channel.next(); });
    // The cancel may land before or after the consumer has entered next(). Either way next()
    // answers nullopt instead of throwing a cancellation error.
    consumer.cancel();
    EXPECT_EQ(consumer.wait(), std::nullopt);
    // The latch is counted down after the push_back, so passing it guarantees that the reason is
    // already in the vector and visible to this thread.
    terminated.wait();
    EXPECT_EQ(terminations, (std::vector{base::ChannelTermination::cancelled}));
    EXPECT_TRUE(channel.isTerminated());
    EXPECT_TRUE(channel.yield(1).isTerminated());
    channel.finish();
    EXPECT_EQ(terminations.size(), 1u) << "termination reported twice";
}

TEST(AsyncChannel, ConsumerCancelDiscardsBufferedElements) {
    base::AsyncChannel<int> channel;
    std::optional<base::ChannelTermination> reason;
    channel.setOnTermination([&](base::ChannelTermination why) { reason = why; });
    channel.yield(1);
    // Unlike finish(), cancel() throws away the buffered 1, so the next() below finds the end at
    // once.
    channel.cancel();
    EXPECT_EQ(reason, base::ChannelTermination::cancelled);
    EXPECT_EQ(channel.next(), std::nullopt);
}

TEST(AsyncChannel, TerminationCallbackSetLateRunsAtOnce) {
    base::AsyncChannel<int> channel;
    channel.cancel();
    std::optional<base::ChannelTermination> reason;
    // The channel has already ended, so the stored reason is handed over inside this very call;
    // the check that follows does not wait for anything.
    channel.setOnTermination([&](base::ChannelTermination why) { reason = why; });
    EXPECT_EQ(reason, base::ChannelTermination::cancelled);
}

// The vector is declared outside both blocks because the callback runs while the channel is being
// destroyed. The first block adds `cancelled`; the second adds `finished` from the explicit
// finish() and nothing more at the closing brace, which makes two entries in total.
TEST(AsyncChannel, DroppingEveryHandleOfALiveChannelReportsCancellation) {
    std::vector<base::ChannelTermination> terminations;
    {
        base::AsyncChannel<int> channel;
        channel.setOnTermination([&](base::ChannelTermination why) { terminations.push_back(why); });
        channel.yield(1);
    }
    EXPECT_EQ(terminations, (std::vector{base::ChannelTermination::cancelled}));
    {
        base::AsyncChannel<int> channel;
        channel.setOnTermination([&](base::ChannelTermination why) { terminations.push_back(why); });
        channel.finish();
    }
    EXPECT_EQ(terminations.size(), 2u) << "an ended channel reported again when dropped";
}

TEST(AsyncChannel, ProducerMayEndTheChannelFromTheTerminationCallback) {
    // The callback runs outside the channel's lock, so calling back in is safe.
    base::AsyncChannel<int> channel;
    // The callback keeps a handle of its own, so the test ends the channel with an explicit
    // cancel() instead of relying on the last handle going away.
    channel.setOnTermination([channel](base::ChannelTermination) { channel.finish(); });
    channel.cancel();
    EXPECT_TRUE(channel.isTerminated());
}

}  // namespace
