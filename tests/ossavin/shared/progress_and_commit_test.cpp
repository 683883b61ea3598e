/*
 * Exercises two pieces of the speech package: a progress stream that turns reported fractions into
 * a session of values, and a layer that splits partial text into committed and ghost parts.
 * Progress tests report first and then drain the stream, so the expected lists include what
 * opening and closing a session add. The layer tests feed partial text and check both the returned
 * update and the copies a callback gives to a shared recorder. Pauses run on a manual clock: a
 * test waits until the timer is pending, advances the clock, then waits for the recorder to see
 * the resulting update.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/time/manual_clock.h"
#include "ossavin/shared/progress_emitter.h"
#include "ossavin/shared/punctuation_commit_layer.h"

namespace ossavin {
namespace {

// Stops at the first empty value, which marks a finished session, so call it after
// finishSession(). A failed session throws out of next() and the collected values are lost; the
// failure test therefore calls next() step by step.
std::vector<double> drain(const ProgressEmitter::Stream& stream) {
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);
    return values;
}

TEST(ProgressEmitter, SessionCarriesClampedFractionsBetweenZeroAndOne) {
    ProgressEmitter emitter;
    emitter.report(0.3);      // no session: dropped
    emitter.finishSession();  // no session: nothing
    const auto stream = emitter.ensureSession();
    const auto same = emitter.ensureSession();
    emitter.report(0.25);
    emitter.report(1.7);
    emitter.report(-0.2);
    emitter.finishSession();
    emitter.report(0.9);  // after the session: dropped
    // Opening the session emits 0.0 and finishing it emits 1.0. In between, 0.25 passes unchanged,
    // 1.7 is clamped to 1.0 and -0.2 to 0.0. Values are not forced to rise, so the 0.0 after 1.0
    // is expected.
    EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 0.25, 1.0, 0.0, 1.0}));
    EXPECT_FALSE(same.next());  // the same stream, already drained

    const auto empty = emitter.ensureSession();
    emitter.finishSession();
    EXPECT_EQ(drain(empty), (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmitter, FailedSessionEndsWithTheErrorAfterBufferedValues) {
    ProgressEmitter emitter;
    emitter.failSession(std::make_exception_ptr(std::runtime_error("ignored")));  // idle stays idle
    const auto stream = emitter.ensureSession();
    emitter.report(0.5);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("run failed")));
    // Failing a session does not discard what is already queued: the opening 0.0 and the reported
    // 0.5 come out before the error is thrown. No closing 1.0 is emitted.
    EXPECT_EQ(stream.next(), 0.0);
    EXPECT_EQ(stream.next(), 0.5);
    EXPECT_THROW(stream.next(), std::runtime_error);
    // The next session is a fresh stream.
    const auto next = emitter.ensureSession();
    emitter.finishSession();
    EXPECT_EQ(drain(next), (std::vector<double>{0.0, 1.0}));
}

// Collects updates under a mutex, so the layer's callback may run on another thread than the test
// that reads them.
class Recorder {
public:
    void operator()(const CommitLayerUpdate& update) {
        std::lock_guard lock(mutex_);
        updates_.push_back(update);
        changed_.notify_all();
    }
    // Returns a copy, so a caller can index the result while further callbacks append to the
    // original.
    std::vector<CommitLayerUpdate> updates() {
        std::lock_guard lock(mutex_);
        return updates_;
    }
    // Waits in real time, not on the manual clock, and gives false after five seconds. The
    // predicate counts stored updates, so one that arrived before the call is not missed.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return updates_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CommitLayerUpdate> updates_;
};

struct LayerFixture {
    base::ManualClock timer;
    // Declared after the timer, so it is destroyed before the clock it was created with.
    std::shared_ptr<PunctuationCommitLayer> layer;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    explicit LayerFixture(bool commitOnTimeout = true) {
        layer = PunctuationCommitLayer::create(0.5, {".", "?", "!"}, commitOnTimeout, timer);
        // The callback owns its own reference to the recorder, because the fixture's member is
        // destroyed before the layer is.
        layer->setUpdateCallback([r = recorder](const CommitLayerUpdate& u) { (*r)(u); });
    }
};

TEST(PunctuationCommitLayer, CommitsThroughTheLastMark) {
    struct Case {
        std::string partial;
        std::string committed;
        std::string ghost;
        std::string mark;
    };
    // The last mark decides the split: in "one. two?   three" the question mark wins over the
    // earlier full stop. Blanks after the mark go with the committed part, and a text that ends at
    // its mark gains one blank.
    const Case cases[] = {
        {"hello world. how are", "hello world. ", "how are", "."},
        {"all done.", "all done. ", "", "."},
        {"one. two?   three", "one. two?   ", "three", "?"},
        {"wait! what", "wait! ", "what", "!"},
    };
    for (const Case& c : cases) {
        // Committed text accumulates inside a layer, so each case needs a fresh one.
        LayerFixture f;
        const CommitLayerUpdate update = f.layer->processPartialText(c.partial);
        EXPECT_EQ(update.committedText, c.committed) << c.partial;
        EXPECT_EQ(update.ghostText, c.ghost) << c.partial;
        EXPECT_EQ(update.totalText, c.committed + c.ghost);
        EXPECT_EQ(update.lastCommitReason, CommitReason::punctuation(c.mark));
        EXPECT_EQ(f.timer.pendingTimers(), 0u) << "no timer after punctuation";
        ASSERT_EQ(f.recorder->updates().size(), 1u);
        EXPECT_EQ(f.recorder->updates()[0].committedText, c.committed);
    }
}

TEST(PunctuationCommitLayer, UnpunctuatedTextCommitsAfterThePause) {
    LayerFixture f;
    f.layer->processPartialText("first sentence.");
    // A partial text holds just the words since the last commit; the layer keeps the earlier
    // sentence itself and repeats it in committedText.
    const CommitLayerUpdate update = f.layer->processPartialText("and then");
    EXPECT_EQ(update.committedText, "first sentence. ");
    EXPECT_EQ(update.ghostText, "and then");
    EXPECT_FALSE(update.lastCommitReason);
    // The clock must not move before the timer is pending, or its deadline would be counted from
    // the later time.
    ASSERT_TRUE(f.timer.waitForPendingTimers(1));
    // The pause is 0.5 s: 499 ms leaves the two updates from the partial texts, and one more
    // millisecond brings the third.
    f.timer.advance(std::chrono::milliseconds(499));
    EXPECT_EQ(f.recorder->updates().size(), 2u);
    f.timer.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(f.recorder->waitFor(3));
    const CommitLayerUpdate timed = f.recorder->updates()[2];
    EXPECT_EQ(timed.lastCommitReason, CommitReason::debounceTimeout());
    EXPECT_EQ(timed.committedText, "first sentence. and then");
    EXPECT_EQ(timed.ghostText, "");
    EXPECT_EQ(timed.totalText, timed.committedText);

    // A blank joins ghost text to committed text that does not end in one.
    LayerFixture g;
    // The timeout commits "hello" without a trailing blank, unlike a commit at a mark, so the
    // later commit of "world" has to add one.
    g.layer->processPartialText("hello");
    ASSERT_TRUE(g.timer.waitForPendingTimers(1));
    g.timer.advance(std::chrono::seconds(1));
    ASSERT_TRUE(g.recorder->waitFor(2));
    g.layer->processPartialText("world");
    const CommitLayerUpdate eou = g.layer->processEOU();
    EXPECT_EQ(eou.committedText, "hello world");
    EXPECT_EQ(eou.lastCommitReason, CommitReason::endOfUtterance());
}

TEST(PunctuationCommitLayer, NewerInputCancelsTheTimerAndTimeoutCanBeOff) {
    // The first timer would fire at 500 ms. The input at 300 ms replaces it with one due at 800
    // ms, so at 600 ms nothing has been committed and at 800 ms "one two" is, once.
    LayerFixture f;
    f.layer->processPartialText("one");
    ASSERT_TRUE(f.timer.waitForPendingTimers(1));
    f.timer.advance(std::chrono::milliseconds(300));
    f.layer->processPartialText("one two");
    ASSERT_TRUE(f.timer.waitForPendingTimers(1));
    f.timer.advance(std::chrono::milliseconds(300));  // the first timer's deadline has passed
    EXPECT_EQ(f.recorder->updates().size(), 2u);
    f.timer.advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(f.recorder->waitFor(3));
    EXPECT_EQ(f.recorder->updates()[2].committedText, "one two");
    EXPECT_EQ(f.recorder->updates().size(), 3u);

    LayerFixture off(false);
    off.layer->processPartialText("never commits");
    // With commitOnTimeout off a timer is still set; its expiry just commits nothing and publishes
    // nothing.
    ASSERT_TRUE(off.timer.waitForPendingTimers(1));
    off.timer.advance(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(off.recorder->updates().size(), 1u);
}

TEST(PunctuationCommitLayer, ExplicitCommitsAndReset) {
    LayerFixture f;
    // An end of utterance publishes an update even with no text. It is the first of the four
    // counted below, followed by the partial text, the manual commit and the reset.
    const CommitLayerUpdate empty = f.layer->processEOU();
    EXPECT_EQ(empty.lastCommitReason, CommitReason::endOfUtterance());
    EXPECT_EQ(empty.committedText, "");
    f.layer->processPartialText("ghost words");
    const CommitLayerUpdate manual = f.layer->manualCommit();
    EXPECT_EQ(manual.lastCommitReason, CommitReason::manualCommit());
    EXPECT_EQ(manual.committedText, "ghost words");
    f.layer->reset();
    const auto updates = f.recorder->updates();
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_EQ(updates.back().committedText, "");
    EXPECT_EQ(updates.back().ghostText, "");
    EXPECT_FALSE(updates.back().lastCommitReason);
    // The commit cancelled the pending timer.
    f.timer.advance(std::chrono::seconds(1));
    // A real sleep, since a stray update from another thread would not be tied to the manual
    // clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(f.recorder->updates().size(), 4u);
}

TEST(PunctuationCommitLayer, DestroyedLayerIgnoresItsTimer) {
    base::ManualClock timer;
    auto recorder = std::make_shared<Recorder>();
    {
        auto layer = PunctuationCommitLayer::create(0.5, {"."}, true, timer);
        layer->setUpdateCallback([recorder](const CommitLayerUpdate& u) { (*recorder)(u); });
        layer->processPartialText("pending");
        ASSERT_TRUE(timer.waitForPendingTimers(1));
    }
    // The clock outlives the layer, so the deadline passes with the layer gone. The one recorded
    // update is the one from the partial text.
    timer.advance(std::chrono::seconds(1));
    EXPECT_EQ(recorder->updates().size(), 1u);
}

}  // namespace
}  // namespace ossavin
