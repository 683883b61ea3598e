/*
 * Runs the tap against a PulseDaemon fixture while a LaneRecorder collects the samples, failures
 * and rebuilds that the tap reports through its callbacks. Each test changes the server's sinks or
 * pauses it, then checks both what the recorder received and what the tap says about itself. Where
 * an event arrives later, the test first waits for it on the recorder and only then reads the
 * result. The tests about the time limit and cancellation pass in a manual clock and run start()
 * as a task, so that the test thread stays free while start() is blocked.
 */
#include "capture/system/system_audio_tap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/concurrency/task.h"
#include "base/time/manual_clock.h"
#include "capture/system/system_audio_capture_error.h"
#include "lane_recorder.h"
#include "support/pulse/pulse_daemon.h"

namespace {

using namespace vantoril::capture;
using namespace std::chrono_literals;
using Kind = SystemAudioCaptureError::Kind;

// Turns an expected throw into a value that EXPECT_EQ can compare. Other exception types pass
// through to the caller. When nothing is thrown, ADD_FAILURE has already failed the test, so the
// kind returned after it only completes the function.
Kind kindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const SystemAudioCaptureError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no SystemAudioCaptureError";
    return Kind::operationFailed;
}

class SystemAudioTapTest : public ::testing::Test {
protected:
    // True once no stream records from the server any more.
    bool noRecordStreamLeft() {
        // Stream removal is polled, not expected at once: up to 200 listings 20 ms apart, so a
        // stream that stays costs at least 4 s before the answer is false.
        for (int i = 0; i < 200; ++i) {
            if (daemon.pactl("list short source-outputs").empty()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Plays a loud tone into the sink until the tap hears it (peak above
    // 0.2 after `from` samples).
    bool hears(LaneRecorder& rec, const std::string& sink, std::size_t from) {
        daemon.play(sink, test_support::sineS16(500, 0.6, 48000, 0.6));
        return rec.waitFor([&] {
            // Starting at `from` keeps older sound from satisfying the check. After a rebuild the
            // callers pass the current sample count, so a tone heard on the previous sink does not
            // count.
            for (std::size_t i = from; i < rec.samples.size(); ++i)
                if (std::abs(rec.samples[i]) > 0.2f) return true;
            return false;
        });
    }

    // Both members outlive the tap, which is a local of each test body, so the recorder behind the
    // callbacks is still there while the tap is being destroyed.
    test_support::PulseDaemon daemon;
    LaneRecorder rec;
};

TEST_F(SystemAudioTapTest, RecordsWhatOtherApplicationsPlayOnTheDefaultOutputStampedOnTheHostClock) {
    auto tap = SystemAudioTap::create(rec.onSamples(), rec.onFailure(), rec.onRebuild());
    tap->start();
    EXPECT_EQ(tap->currentSinkName(), "spk");
    EXPECT_TRUE(tap->isStarted());
    EXPECT_TRUE(hears(rec, "spk", 0));
    tap->stop();
    EXPECT_FALSE(tap->isStarted());
    EXPECT_TRUE(noRecordStreamLeft());
    std::lock_guard lock(rec.mutex);
    EXPECT_TRUE(rec.failures.empty());
    EXPECT_EQ(rec.rebuilds, 0);
    // Stamps must rise strictly: two equal neighbours fail as well. ASSERT stops at the first bad
    // pair instead of reporting each one after it.
    for (std::size_t i = 1; i < rec.stamps.size(); ++i) ASSERT_GT(rec.stamps[i], rec.stamps[i - 1]);
    tap->stop();  // twice is harmless
}

TEST_F(SystemAudioTapTest, AStartWithoutAnswerTimesOutAfterFiveSecondsAndALateSuccessIsUndone) {
    base::ManualClock clock;
    auto tap = SystemAudioTap::create(rec.onSamples(), rec.onFailure(), rec.onRebuild(), clock);
    // The pause comes before start(), so the request meets a silent server and the call blocks
    // until the clock reaches the limit.
    daemon.pause();
    base::Task<void> starting([&] { tap->start(); });
    ASSERT_TRUE(clock.waitForPendingTimers(1));  // the time limit is armed
    // The two steps bracket the limit: still waiting at 4.9 s, ended at 5.0 s. The real sleep
    // gives a timeout that fires too early the time to finish the task; without it isDone() could
    // be false merely because the other thread had not run yet.
    clock.advance(4900ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(starting.isDone());
    clock.advance(100ms);
    EXPECT_EQ(kindOf([&] { starting.wait(); }), Kind::startupTimedOut);
    EXPECT_STREQ(
        SystemAudioCaptureError::make(Kind::startupTimedOut).what(),
        "The sound server did not respond after an automatic retry. Microphone-only capture is still available; "
        "restart the sound server or log out and back in before trying system audio again.");

    // The server answers again: whatever the start work achieved is undone.
    daemon.resume();
    EXPECT_FALSE(tap->isStarted());  // read on the control queue, after the start work
    EXPECT_TRUE(noRecordStreamLeft());
    EXPECT_EQ(rec.sampleCount(), 0u);
}

TEST_F(SystemAudioTapTest, ACancelledCallerStopsWaitingAtOnce) {
    base::ManualClock clock;  // never advanced: only the cancellation can end the wait
    auto tap = SystemAudioTap::create(rec.onSamples(), rec.onFailure(), rec.onRebuild(), clock);
    daemon.pause();
    base::Task<void> starting([&] { tap->start(); });
    ASSERT_TRUE(clock.waitForPendingTimers(1));
    starting.cancel();
    try {
        starting.wait();
        ADD_FAILURE() << "the start did not end with the cancellation";
    } catch (const std::exception& e) {
        EXPECT_TRUE(base::isCancellation(e)) << e.what();
    }
    daemon.resume();
    tap->stop();
    EXPECT_TRUE(noRecordStreamLeft());
}

TEST_F(SystemAudioTapTest, FollowsTheDefaultOutputWhenItChanges) {
    daemon.loadNullSink("hp");
    auto tap = SystemAudioTap::create(rec.onSamples(), rec.onFailure(), rec.onRebuild());
    tap->start();
    daemon.setDefaultSink("hp");
    ASSERT_TRUE(rec.waitFor([&] { return rec.rebuilds == 1; }));
    EXPECT_EQ(tap->currentSinkName(), "hp");
    // The sample count is taken after the rebuild was reported, so only sound recorded from then
    // on can prove that "hp" is being heard.
    EXPECT_TRUE(hears(rec, "hp", rec.sampleCount()));
    std::this_thread::sleep_for(500ms);  // no further rebuild follows
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.rebuilds, 1);
    EXPECT_TRUE(rec.failures.empty());
}

TEST_F(SystemAudioTapTest, RebuildsOnTheNewDefaultWhenTheRecordedOutputDisappears) {
    const unsigned hpModule = daemon.loadNullSink("hp");
    daemon.setDefaultSink("hp");
    auto tap = SystemAudioTap::create(rec.onSamples(), rec.onFailure(), rec.onRebuild());
    tap->start();
    // The case means nothing unless the tap really records "hp" before that sink is unloaded,
    // hence ASSERT.
    ASSERT_EQ(tap->currentSinkName(), "hp");
    daemon.unloadModule(hpModule);
    ASSERT_TRUE(rec.waitFor([&] { return rec.rebuilds == 1; }));
    EXPECT_EQ(tap->currentSinkName(), "spk");
    EXPECT_TRUE(hears(rec, "spk", rec.sampleCount()));
    std::lock_guard lock(rec.mutex);
    EXPECT_TRUE(rec.failures.empty());
}

TEST_F(SystemAudioTapTest, ThreeFailedRebuildsReportDeviceRecoveryFailedOnce) {
    auto tap = SystemAudioTap::create(rec.onSamples(), rec.onFailure(), rec.onRebuild());
    tap->start();
    daemon.unloadModule(daemon.speakerModule());  // no output is left at all
    ASSERT_TRUE(rec.waitFor([&] { return !rec.failures.empty(); }));
    EXPECT_FALSE(tap->isStarted());
    daemon.loadNullSink("late");  // later changes do nothing any more
    std::this_thread::sleep_for(600ms);
    {
        // The inner block releases the recorder's mutex before stop() is called below.
        std::lock_guard lock(rec.mutex);
        ASSERT_EQ(rec.failures.size(), 1u);
        // The failure was delivered as a stored exception, so it is rethrown here to let kindOf
        // read its kind.
        EXPECT_EQ(kindOf([&] { std::rethrow_exception(rec.failures[0]); }), Kind::deviceRecoveryFailed);
        EXPECT_EQ(rec.rebuilds, 0);
    }
    tap->stop();
    EXPECT_TRUE(noRecordStreamLeft());
}

TEST_F(SystemAudioTapTest, WithoutAnyOutputTheStartFailsAtOnce) {
    daemon.unloadModule(daemon.speakerModule());
    auto tap = SystemAudioTap::create(rec.onSamples(), rec.onFailure(), rec.onRebuild());
    // With no sink from the beginning, the error leaves start() itself, unlike an output lost
    // during recording, which is reported through the failure callback.
    EXPECT_EQ(kindOf([&] { tap->start(); }), Kind::noSystemOutputDevice);
    EXPECT_FALSE(tap->isStarted());
}

}  // namespace
