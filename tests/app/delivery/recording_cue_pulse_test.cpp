#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "app/delivery/pulse_recording_cue_output.h"
#include "app/delivery/recording_cue_synthesizer.h"
#include "cue_tone_analysis.h"
#include "platform/pulse/pulse_connection.h"
#include "support/pulse/pulse_daemon.h"

namespace vantoril::app {
namespace {

using namespace std::chrono_literals;
using testing_cues::goertzelPower;
using testing_cues::strongestFrequency;

constexpr double rate = 48000;

std::shared_ptr<const RecordingCueBuffer> cue(const std::vector<RecordingCueTone>& tones) {
    return RecordingCueSynthesizer::makeBuffer(RecordingCueSynthesizer::render(tones, rate));
}

// A private PulseAudio whose null sink "spk" is the default output; what
// the sink plays is recorded from its monitor (first channel).
class RecordingCuePulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection_ = platform::PulseConnection::connect("cue-test");
        platform::PulseRecordRequest request;
        request.sourceName = "spk.monitor";
        request.format = {rate, 2};
        request.streamName = "Cue monitor";
        request.bufferFrames = 480;
        monitor_ = connection_->record(request, {[this](const float* frames, std::size_t n, double) {
                                                     std::lock_guard lock(mutex_);
                                                     for (std::size_t i = 0; i < n; ++i)
                                                         recorded_.push_back(frames[2 * i]);
                                                 },
                                                 {}});
        // A null sink's monitor starts delivering a second or two after the
        // sink wakes; silence played all along keeps it awake, and the test
        // starts once the monitor delivers.
        platform::PulsePlaybackRequest quiet;
        quiet.format = {rate, 2};
        quiet.streamName = "Silence";
        silence_ = connection_->playback(quiet);
        const std::vector<float> zeros(static_cast<std::size_t>(rate) * 2 * 8, 0.0f);
        silence_->replace(zeros.data(), zeros.size() / 2);
        for (int i = 0; i < 100 && recordedCount() < 4800; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_GE(recordedCount(), 4800u) << "the monitor does not deliver";
    }

    std::size_t recordedCount() {
        std::lock_guard lock(mutex_);
        return recorded_.size();
    }

    std::vector<float> snapshot() {
        std::lock_guard lock(mutex_);
        return recorded_;
    }

    void clearRecording() {
        std::lock_guard lock(mutex_);
        recorded_.clear();
    }

    // Where the first sound in the recording begins, once the monitor has
    // delivered it (kNotHeard after 30 s without one).
    static constexpr std::size_t kNotHeard = static_cast<std::size_t>(-1);
    std::size_t waitForOnset() {
        for (int i = 0; i < 3000; ++i) {
            const std::vector<float> samples = snapshot();
            const std::size_t onset = firstAbove(samples, 0.005f);
            if (onset < samples.size()) return onset;
            std::this_thread::sleep_for(10ms);
        }
        return kNotHeard;
    }

    static std::size_t firstAbove(const std::vector<float>& samples, float level, std::size_t from = 0) {
        for (std::size_t i = from; i < samples.size(); ++i)
            if (std::fabs(samples[i]) > level) return i;
        return samples.size();
    }
    static std::size_t lastAbove(const std::vector<float>& samples, float level) {
        for (std::size_t i = samples.size(); i > 0; --i)
            if (std::fabs(samples[i - 1]) > level) return i - 1;
        return 0;
    }

    // What the monitor's callback writes to outlives the monitor: a test that
    // never stops it leaves it delivering until the fixture goes.
    std::mutex mutex_;
    std::vector<float> recorded_;
    test_support::PulseDaemon daemon_;
    std::unique_ptr<platform::PulseConnection> connection_;
    std::unique_ptr<platform::PulseRecordStream> monitor_;
    std::unique_ptr<platform::PulsePlaybackStream> silence_;
};

TEST_F(RecordingCuePulseTest, TheSinkPlaysBothNotesInOrder) {
    struct Case {
        const char* name;
        bool start;
        double first;
        double second;
    };
    const Case cases[] = {{"start cue rises", true, 523.25, 783.99}, {"stop cue falls", false, 783.99, 523.25}};
    // The player's release timing is tested on a manual clock; here the
    // output is driven directly with the same rendered cues.
    PulseRecordingCueOutput output;
    const auto startCue = cue(RecordingCueSynthesizer::startTones());
    const auto stopCue = cue(RecordingCueSynthesizer::stopTones());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecording();
        output.play(c.start ? startCue : stopCue);
        // Until the monitor has delivered half a second past the cue's
        // onset, however slowly the sound server runs (a sanitizer's
        // slowdown): the notes are then all in.
        std::vector<float> samples;
        std::size_t onset = 0;
        for (int i = 0; i < 600; ++i) {
            {
                std::lock_guard lock(mutex_);
                samples = recorded_;
            }
            onset = firstAbove(samples, 0.005f);
            if (onset + 24000 < samples.size()) break;
            std::this_thread::sleep_for(50ms);
        }
        output.release();
        output.waitUntilIdle();
        ASSERT_LT(onset + 24000, samples.size()) << "the cue was not heard";
        float peak = 0;
        for (std::size_t i = onset; i < onset + 24000; ++i) peak = std::max(peak, std::fabs(samples[i]));
        EXPECT_NEAR(peak, 0.3f, 0.03f);
        const auto all = std::span<const float>(samples);
        const auto firstNote = all.subspan(onset + 240, 4000);
        const auto bothNotes = all.subspan(onset + 4560 + 240, 4800);
        EXPECT_NEAR(strongestFrequency(firstNote, rate, 300, 1200), c.first, 4);
        EXPECT_LT(goertzelPower(firstNote, c.second, rate), 0.01 * goertzelPower(firstNote, c.first, rate));
        EXPECT_NEAR(strongestFrequency(bothNotes, rate, 300, 1200), c.second, 4);
    }
    EXPECT_EQ(output.streamsOpened(), 2);  // each release closed the stream
}

TEST_F(RecordingCuePulseTest, ANewCueCutsOffTheOneStillSounding) {
    // The stop cue goes out as soon as the monitor hears the start cue, so it
    // lands while the start cue sounds however long the first stream takes
    // to open. A round in which this thread was held back until the start
    // cue was nearly over could not show a cut: it is run again.
    const auto startCue = cue(RecordingCueSynthesizer::startTones());
    const auto stopCue = cue(RecordingCueSynthesizer::stopTones());
    for (int round = 0; round < 5; ++round) {
        clearRecording();
        PulseRecordingCueOutput output;
        output.play(startCue);
        const std::size_t onset = waitForOnset();
        ASSERT_NE(onset, kNotHeard) << "the start cue was not heard";
        // A tenth of a second of the start cue, as the monitor hears it.
        for (int i = 0; i < 600 && recordedCount() < onset + static_cast<std::size_t>(0.1 * rate); ++i)
            std::this_thread::sleep_for(5ms);
        output.play(stopCue);
        output.waitUntilIdle();
        const double secondCueAfter = static_cast<double>(recordedCount() - onset) / rate;
        // Until the monitor has delivered well past where the cues played one
        // after the other would end.
        for (int i = 0; i < 600 && recordedCount() < onset + static_cast<std::size_t>(1.3 * rate); ++i)
            std::this_thread::sleep_for(50ms);
        output.release();
        output.waitUntilIdle();
        const std::vector<float> samples = snapshot();
        std::printf("round %d: the stop cue went out %.2f s into the start cue\n", round, secondCueAfter);
        if (secondCueAfter > 0.3) {
            continue;
        }
        const std::size_t end = lastAbove(samples, 0.001f);
        ASSERT_LT(onset + 4800, end);
        // The start cue sounded first: its low note opens what was heard.
        const auto all = std::span<const float>(samples);
        EXPECT_NEAR(strongestFrequency(all.subspan(onset + 240, 2400), rate, 300, 1200), 523.25, 4);
        // Cut off: the stop cue (half a second) starts within 0.3 s of the
        // onset; played one after the other they would end near 1 s after it.
        const double length = static_cast<double>(end - onset) / rate;
        EXPECT_LT(length, 0.85);
        EXPECT_EQ(output.streamsOpened(), 1);  // the second cue reused the stream
        // The last notes heard are the stop cue's: its second note, the low one.
        EXPECT_NEAR(strongestFrequency(all.subspan(end - 4800, 4800), rate, 300, 1200), 523.25, 4);
        return;
    }
    FAIL() << "in no round did the stop cue go out while the start cue sounded";
}

TEST_F(RecordingCuePulseTest, AMissingSinkLeavesTheCueSilentAndTheNextTries) {
    PulseRecordingCueOutput output("Vantoril", "no-such-sink");
    const auto buffer = cue(RecordingCueSynthesizer::startTones());
    output.play(buffer);
    output.waitUntilIdle();
    EXPECT_EQ(output.streamsOpened(), 0);
    daemon_.loadNullSink("no-such-sink");
    output.play(buffer);
    output.waitUntilIdle();
    EXPECT_EQ(output.streamsOpened(), 1);
}

}  // namespace
}  // namespace vantoril::app
