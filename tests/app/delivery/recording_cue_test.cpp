#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "app/delivery/recording_cue_player.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/manual_clock.h"
#include "cue_tone_analysis.h"

namespace vantoril::app {
namespace {

using namespace std::chrono_literals;
using testing_cues::goertzelPower;
using testing_cues::strongestFrequency;

constexpr double rate = 48000;
constexpr std::size_t secondToneStart = 4560;  // 0.095 s

std::span<const float> slice(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    return std::span<const float>(samples).subspan(from, to - from);
}

TEST(RecordingCueSynthesizer, CuesRiseAndFall) {
    struct Case {
        const char* name;
        const std::vector<RecordingCueTone>& tones;
        double first;
        double second;
    };
    const Case cases[] = {{"start", RecordingCueSynthesizer::startTones(), 523.25, 783.99},
                          {"stop", RecordingCueSynthesizer::stopTones(), 783.99, 523.25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> samples = RecordingCueSynthesizer::render(c.tones, rate);
        ASSERT_EQ(samples.size(), 24000u);
        float peak = 0;
        for (float s : samples) peak = std::max(peak, std::fabs(s));
        EXPECT_NEAR(peak, 0.3f, 1e-6);
        EXPECT_EQ(samples.front(), 0.0f);  // the attack starts from silence
        EXPECT_EQ(samples.back(), 0.0f);   // the fade ends at zero
        // Before the second tone only the first one sounds.
        const auto before = slice(samples, 0, secondToneStart);
        EXPECT_NEAR(strongestFrequency(before, rate, 300, 1200), c.first, 3);
        EXPECT_LT(goertzelPower(before, c.second, rate), 1e-3 * goertzelPower(before, c.first, rate));
        // After it both sound, the new tone the stronger.
        const auto after = slice(samples, secondToneStart, secondToneStart + 4800);
        EXPECT_NEAR(strongestFrequency(after, rate, 300, 1200), c.second, 3);
        EXPECT_GT(goertzelPower(after, c.first, rate), 0.01 * goertzelPower(after, c.second, rate));
    }
}

TEST(RecordingCueSynthesizer, SkippedTonesAndEmptyBuffers) {
    // A tone starting at or after the end of the half second is skipped, and
    // silence is left as it is by the normalisation.
    const std::vector<RecordingCueTone> late = {{440, 0.5, 1.0}};
    const std::vector<float> silent = RecordingCueSynthesizer::render(late, rate);
    ASSERT_EQ(silent.size(), 24000u);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float s) { return s == 0.0f; }));
    // No samples make no buffer, so that cue stays silent.
    EXPECT_EQ(RecordingCueSynthesizer::makeBuffer({}), nullptr);
    const auto buffer = RecordingCueSynthesizer::makeBuffer({0.1f, -0.2f});
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->channels, 2u);
    EXPECT_EQ(buffer->frameCount, 2u);
    EXPECT_EQ(buffer->interleaved, (std::vector<float>{0.1f, 0.1f, -0.2f, -0.2f}));
}

// Records what the player asks of its output, with the test clock's time.
class RecordingOutput final : public RecordingCueOutput {
public:
    explicit RecordingOutput(base::Clock& clock) : clock_(&clock) {}
    void play(std::shared_ptr<const RecordingCueBuffer> buffer) override {
        events.push_back({"play", clock_->now().time_since_epoch(), buffer});
    }
    void release() override { events.push_back({"release", clock_->now().time_since_epoch(), nullptr}); }

    struct Event {
        std::string kind;
        base::Clock::Duration at;
        std::shared_ptr<const RecordingCueBuffer> buffer;
    };
    std::vector<Event> events;

private:
    base::Clock* clock_;
};

class RecordingCuePlayerTest : public ::testing::Test {
protected:
    void advance(base::Clock::Duration by) {
        for (auto step = 0ms; step < by; step += 10ms) {
            clock_.advance(10ms);
            executor_.runUntilIdle();
        }
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& e : output_.events) out.push_back(e.kind);
        return out;
    }

    base::ManualClock clock_;
    base::ManualExecutor executor_;
    RecordingOutput output_{clock_};
    std::unique_ptr<RecordingCuePlayer> player_ = std::make_unique<RecordingCuePlayer>(output_, executor_, clock_);
};

TEST_F(RecordingCuePlayerTest, ReleasesTheOutputPointEightSecondsAfterTheLastCue) {
    ASSERT_NE(player_->startCue(), nullptr);
    EXPECT_EQ(player_->startCue()->frameCount, 24000u);
    EXPECT_DOUBLE_EQ(player_->startCue()->sampleRate, 48000);

    player_->playStartCue();
    executor_.runUntilIdle();
    advance(200ms);
    player_->playStopCue();  // cuts the start cue and keeps the output
    executor_.runUntilIdle();
    advance(790ms);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"play", "play"}));
    advance(10ms);
    ASSERT_EQ(kinds(), (std::vector<std::string>{"play", "play", "release"}));
    EXPECT_EQ(output_.events[0].buffer, player_->startCue());
    EXPECT_EQ(output_.events[1].buffer, player_->stopCue());
    EXPECT_EQ(output_.events[2].at - output_.events[1].at, 800ms);
    advance(2s);
    EXPECT_EQ(output_.events.size(), 3u);
}

TEST_F(RecordingCuePlayerTest, AGonePlayerNeverReleases) {
    player_->playStartCue();
    executor_.runUntilIdle();
    advance(100ms);
    player_.reset();
    advance(2s);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"play"}));
}

// The application's executor may shut down with jobs still queued: a player
// that goes away (or a cue that cuts the last one off) must leave nothing
// that only a further job would free.
TEST_F(RecordingCuePlayerTest, AGoneOrCutReleaseLeavesNoTimerAndNoJobBehind) {
    player_->playStartCue();
    executor_.runUntilIdle();
    advance(100ms);
    player_->playStopCue();
    EXPECT_EQ(clock_.pendingTimers(), 1u);
    EXPECT_EQ(executor_.runUntilIdle(), 0u);
    player_.reset();
    EXPECT_EQ(clock_.pendingTimers(), 0u);
    EXPECT_EQ(executor_.runUntilIdle(), 0u);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"play", "play"}));
}

}  // namespace
}  // namespace vantoril::app
