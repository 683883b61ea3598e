#include "capture/system/system_audio_capture_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "base/concurrency/task.h"
#include "base/time/manual_clock.h"
#include "capture/errors/capture_error.h"
#include "capture/system/system_audio_capture_error.h"
#include "platform/audio/audio_file_reader.h"
#include "capture/support/capture_test_helpers.h"
#include "support/common/poll.h"
#include "support/pulse/pulse_daemon.h"

namespace {

using namespace vantoril::capture;
using capture_test::Consumer;
using namespace std::chrono_literals;

// Reads a stream to its end on a thread of its own.
struct Lanes {
    std::vector<float> microphone, system;
};

Lanes readArchive(const std::filesystem::path& path) {
    platform::AudioFileReader reader(path);
    EXPECT_EQ(reader.channelCount(), 2u);
    EXPECT_EQ(reader.sampleRate(), 16000.0);
    Lanes lanes;
    std::vector<float> frames(2 * 4096);
    while (std::size_t n = reader.readInterleaved(frames.data(), 4096)) {
        for (std::size_t i = 0; i < n; ++i) {
            lanes.microphone.push_back(frames[2 * i]);
            lanes.system.push_back(frames[2 * i + 1]);
        }
    }
    return lanes;
}

// Amplitude of the frequency's component in the signal (a single DFT bin).
double toneAmplitude(const std::vector<float>& x, double frequency) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double phase = 2 * M_PI * frequency * double(i) / 16000.0;
        re += x[i] * std::cos(phase);
        im += x[i] * std::sin(phase);
    }
    return x.empty() ? 0 : 2 * std::sqrt(re * re + im * im) / double(x.size());
}

// The strongest amplitude of the frequency in any 20 ms block of the lane.
double peakToneAmplitude(const std::vector<float>& lane, double frequency) {
    double peak = 0;
    for (std::size_t at = 0; at + 320 <= lane.size(); at += 320)
        peak = std::max(peak, toneAmplitude({lane.begin() + long(at), lane.begin() + long(at) + 320}, frequency));
    return peak;
}

std::int64_t activeMs(const std::vector<float>& lane) {
    std::int64_t active = 0;
    for (float v : lane) active += std::abs(v) >= 0.003f;
    return std::llround(double(active) / 16.0);
}

class SystemAudioCaptureSessionTest : public ::testing::Test {
protected:
    SystemAudioCaptureSessionTest() {
        dir = std::filesystem::temp_directory_path() / ("vantoril-session-" + std::to_string(::getpid()) + "-" +
                                                        testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
    }
    ~SystemAudioCaptureSessionTest() override { std::filesystem::remove_all(dir); }

    std::size_t recordStreams() {
        const std::string list = daemon.pactl("list short source-outputs");
        return std::size_t(std::count(list.begin(), list.end(), '\n'));
    }
    bool noRecordStreamLeft() {
        for (int i = 0; i < 200; ++i) {
            if (recordStreams() == 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::filesystem::path dir;
    test_support::PulseDaemon daemon;
};

TEST_F(SystemAudioCaptureSessionTest, AMeetingCaptureDeliversBothLanesMixedAndArchivesThemApart) {
    daemon.loadPipeSource("mic", 48000, 1);
    auto archive = std::make_shared<StereoLaneArchiveWriter>(dir / "meeting.lanes.caf", 128);
    std::atomic<int> levels{0};
    SystemAudioCaptureSession session(AudioCaptureSource::microphoneAndSystem, std::string("mic"), archive,
                                      [&](float) { ++levels; });
    Consumer consumer(session.start());
    // A 300 Hz voice on the microphone while an application plays 1200 Hz.
    daemon.feedInRealTime("mic", test_support::sineS16(300, 1.0, 48000, 0.5));
    daemon.play("spk", test_support::sineS16(1200, 1.0, 48000, 0.5));
    daemon.waitForFeeds();
    std::this_thread::sleep_for(700ms);  // the lead allowance and the output's latency
    session.stop();
    consumer.task.wait();
    EXPECT_FALSE(consumer.error);
    EXPECT_EQ(archive->finish(), 0);

    const Lanes lanes = readArchive(dir / "meeting.lanes.caf");
    const auto& mix = consumer.samples;
    ASSERT_EQ(lanes.microphone.size(), mix.size());  // one archive frame per mixed sample
    EXPECT_EQ(std::size_t(levels.load()), (mix.size() + 1023) / 1024);
    // Each lane holds its own source and nothing of the other's.
    EXPECT_NEAR(peakToneAmplitude(lanes.microphone, 300), 0.5, 0.05);
    EXPECT_LT(peakToneAmplitude(lanes.microphone, 1200), 0.05);
    EXPECT_NEAR(peakToneAmplitude(lanes.system, 1200), 0.5, 0.05);
    EXPECT_LT(peakToneAmplitude(lanes.system, 300), 0.05);
    // The mix holds both at half amplitude: the lanes' sum scaled by 0.5,
    // except where buffers of one lane overlapped (while the server's latency
    // reports settle), which add up in the mix but replace each other in the
    // lane.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < mix.size(); ++i)
        differing += std::abs(mix[i] - 0.5f * (lanes.microphone[i] + lanes.system[i])) > 1e-6f;
    EXPECT_LT(differing, mix.size() / 50);

    // The lane statistics: one second fed on the microphone, one second of
    // tone played, the system lane running all along.
    const auto activity = session.laneActivity();
    EXPECT_NEAR(double(activity.microphoneTotalMs), 1000.0, 5.0);
    // The archive keeps the newer of two overlapping buffers of a lane, the
    // statistics count every sample received: close, not equal.
    EXPECT_NEAR(double(activity.microphoneActiveMs), double(activeMs(lanes.microphone)), 40.0);
    EXPECT_NEAR(double(activity.microphoneActiveMs), 996.0, 10.0);  // all but the zero crossings
    EXPECT_NEAR(double(activity.systemActiveMs), double(activeMs(lanes.system)), 40.0);
    EXPECT_NEAR(double(activity.systemActiveMs), 1000.0, 80.0);  // a monitor may miss its first buffers
    EXPECT_GT(activity.systemTotalMs, activity.systemActiveMs + 300);
    EXPECT_EQ(activity.deviceRebuildCount, 0);
    EXPECT_TRUE(noRecordStreamLeft());
}

TEST_F(SystemAudioCaptureSessionTest, BothLanesArePlacedByTheirTimestampsWithinOneFragment) {
    // The microphone here records the output's own monitor through another
    // source: both lanes hear the same sound at the same moment, through two
    // streams with their own buffering. Their stamps must line them up.
    daemon.pactl("load-module module-remap-source master=spk.monitor source_name=echo");
    auto archive = std::make_shared<StereoLaneArchiveWriter>(dir / "aligned.lanes.caf", 128);
    SystemAudioCaptureSession session(AudioCaptureSource::microphoneAndSystem, std::string("echo"), archive,
                                      [](float) {});
    Consumer consumer(session.start());
    // A null sink's monitor delivers only while something plays, and the
    // server's latency reports take a moment to settle each time delivery
    // starts: the clicks come after two seconds of silence played too.
    const std::size_t lead = 2 * 48000;
    std::vector<std::int16_t> clicks(lead + 48000, 0);
    for (std::size_t i = lead; i < clicks.size(); i += 4801)
        for (std::size_t k = 0; k < 48 && i + k < clicks.size(); ++k)
            clicks[i + k] = std::int16_t((k * 7919 % 13 < 6 ? 1 : -1) * 20000);
    daemon.play("spk", clicks);
    daemon.waitForFeeds();
    std::this_thread::sleep_for(700ms);
    session.stop();
    consumer.task.wait();
    archive->finish();

    const Lanes lanes = readArchive(dir / "aligned.lanes.caf");
    ASSERT_GT(lanes.microphone.size(), 16000u);
    // Each click on its own: the lag at which the microphone lane best
    // matches 20 ms of the system lane around the click. The median over the
    // clicks is the lanes' offset (a single stamp that the server reported
    // badly under load moves one click, not the verdict).
    std::vector<int> lags;
    for (std::size_t i = 800; i + 1200 < lanes.system.size();) {
        if (std::abs(lanes.system[i]) < 0.2f) {
            ++i;
            continue;
        }
        double best = 0;
        int bestLag = 0;
        for (int lag = -800; lag <= 800; ++lag) {
            double dot = 0;
            for (std::size_t k = i - 80; k < i + 240; ++k)
                dot += double(lanes.system[k]) * lanes.microphone[std::size_t(long(k) + lag)];
            if (dot > best) best = dot, bestLag = lag;
        }
        lags.push_back(bestLag);
        i += 1200;  // past this click
    }
    ASSERT_GE(lags.size(), 5u) << "the clicks did not arrive";
    std::sort(lags.begin(), lags.end());
    const int offset = lags[lags.size() / 2];
    EXPECT_LE(std::abs(offset), 160) << "the lanes are " << offset << " samples apart";
}

TEST_F(SystemAudioCaptureSessionTest, AMicrophoneThatCannotStartStopsTheSystemLaneToo) {
    SystemAudioCaptureSession session(AudioCaptureSource::microphoneAndSystem, std::string("unplugged"), nullptr,
                                      [](float) {});
    try {
        session.start();
        ADD_FAILURE() << "the start succeeded";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::inputDeviceUnavailable);
    }
    EXPECT_TRUE(noRecordStreamLeft());
}

// Drives the manual clock for a start that runs on another thread: each
// step waits until the start armed its next timer, then moves time on.
void advanceWhenArmed(base::ManualClock& clock, std::chrono::milliseconds by) {
    ASSERT_TRUE(clock.waitForPendingTimers(1));
    clock.advance(by);
}

// Waits for a start driven by a manual clock to end. A start that keeps
// waiting (on a timer nobody advances, say, after one attempt too many) is
// cancelled, so the test fails instead of hanging.
template <class T>
bool endsWithoutMoreTime(base::Task<T>& starting) {
    if (test_support::pollUntil([&] { return starting.isDone(); }, 10s)) return true;
    starting.cancel();
    return false;
}

TEST_F(SystemAudioCaptureSessionTest, TwoTimedOutAttemptsEndTheStartWithStartupTimedOut) {
    base::ManualClock clock;
    SystemAudioCaptureSession session(
        AudioCaptureSource::systemAudio, std::nullopt, nullptr, [](float) {}, clock);
    daemon.pause();
    base::Task<CapturedSampleStream> starting([&] { return session.start(); });
    advanceWhenArmed(clock, 5000ms);  // first attempt's limit
    advanceWhenArmed(clock, 250ms);   // the pause before the retry
    advanceWhenArmed(clock, 5000ms);  // second attempt's limit
    EXPECT_TRUE(endsWithoutMoreTime(starting)) << "the start went on after the second attempt";
    try {
        starting.wait();
        ADD_FAILURE() << "the start succeeded";
    } catch (const SystemAudioCaptureError& e) {
        EXPECT_EQ(e.kind(), SystemAudioCaptureError::Kind::startupTimedOut);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    daemon.resume();
    EXPECT_TRUE(noRecordStreamLeft());  // both abandoned attempts undo themselves
}

TEST_F(SystemAudioCaptureSessionTest, AFirstAttemptThatTimesOutIsRetriedOnceAndTheRetryRecords) {
    base::ManualClock clock;
    SystemAudioCaptureSession session(
        AudioCaptureSource::systemAudio, std::nullopt, nullptr, [](float) {}, clock);
    daemon.pause();
    base::Task<CapturedSampleStream> starting([&] { return session.start(); });
    advanceWhenArmed(clock, 5000ms);
    daemon.resume();
    advanceWhenArmed(clock, 250ms);
    ASSERT_TRUE(endsWithoutMoreTime(starting)) << "the retry did not start";
    Consumer consumer(starting.wait());
    daemon.play("spk", test_support::sineS16(700, 0.5, 48000, 0.6));
    daemon.waitForFeeds();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(recordStreams(), 1u);  // the first attempt's late start was undone
    session.stop();
    consumer.task.wait();
    EXPECT_FALSE(consumer.error);
    float peak = 0;
    for (float v : consumer.samples) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.4f);  // a single lane mixes at full gain
    const auto activity = session.laneActivity();
    EXPECT_EQ(activity.microphoneTotalMs, 0);
    // The mix spans at least what the lane delivered: a monitor delivers
    // nothing while nothing plays, and that time stays on the timeline.
    EXPECT_GE(double(consumer.samples.size()) / 16.0, double(activity.systemTotalMs) - 40.0);
    EXPECT_NEAR(double(activity.systemActiveMs), 500.0, 40.0);  // the half-second tone
}

TEST_F(SystemAudioCaptureSessionTest, AChangeOfTheDefaultOutputRebuildsTheSystemLaneAndIsCounted) {
    daemon.loadNullSink("hp");
    SystemAudioCaptureSession session(AudioCaptureSource::systemAudio, std::nullopt, nullptr, [](float) {});
    Consumer consumer(session.start());
    EXPECT_EQ(session.deviceRebuildCount(), 0);
    daemon.setDefaultSink("hp");
    ASSERT_TRUE(test_support::pollUntil([&] { return session.deviceRebuildCount() == 1; }, 10s));
    daemon.setDefaultSink("spk");
    ASSERT_TRUE(test_support::pollUntil([&] { return session.deviceRebuildCount() == 2; }, 10s));
    session.stop();
    consumer.task.wait();
    EXPECT_FALSE(consumer.error);
    EXPECT_EQ(session.laneActivity().deviceRebuildCount, 2);
}

TEST_F(SystemAudioCaptureSessionTest, AConsumerThatFallsBehindEndsTheCaptureWithOverflow) {
    // The microphone's pipe passes what it is fed at once: 20 s of audio
    // reach the mixer far faster than anyone reads, past the 256 chunks the
    // stream holds.
    daemon.loadPipeSource("mic", 48000, 1);
    SystemAudioCaptureSession session(AudioCaptureSource::microphoneAndSystem, std::string("mic"), nullptr,
                                      [](float) {});
    CapturedSampleStream stream = session.start();
    daemon.feed("mic", test_support::sineS16(440, 20.0, 48000, 0.5));
    ASSERT_TRUE(test_support::pollUntil([&] { return stream.isTerminated(); }, 30s)) << "the stream never ended";
    std::size_t chunks = 0;
    try {
        while (stream.next()) ++chunks;
        ADD_FAILURE() << "the stream ended without overflow";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::bufferOverflow);
    }
    EXPECT_EQ(chunks, kCapturedStreamBufferLimit);
    daemon.waitForFeeds();
    session.stop();
    EXPECT_TRUE(noRecordStreamLeft());
}

}  // namespace
