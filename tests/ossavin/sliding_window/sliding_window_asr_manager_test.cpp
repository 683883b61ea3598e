// The sliding-window recogniser over a tiny model set: window positions,
// confirmed and volatile text, the update stream, the input limit and the
// start and finish rules.

#include <gtest/gtest.h>

#include <thread>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/sliding_window/sliding_window_asr_manager.h"
#include "sliding_window_fixture.h"

namespace ossavin {
namespace {

using testing::buffers;
using testing::tone;

class SlidingWindowManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tiny_ = new testing::TinyParakeet(); }
    static void TearDownTestSuite() { delete tiny_; }

    std::shared_ptr<SlidingWindowAsrManager> started(SlidingWindowAsrConfig config = {},
                                                     SlidingWindowInputLimits limits = {}) {
        auto m = SlidingWindowAsrManager::create(config, limits);
        m->loadModels(*tiny_->models);
        m->startStreaming(AudioSource::microphone);
        return m;
    }

    // Streams `samples`, finishes and returns every update published.
    static std::vector<SlidingWindowTranscriptionUpdate> run(SlidingWindowAsrManager& m,
                                                             const std::vector<float>& samples,
                                                             std::string* text = nullptr) {
        auto updates = m.transcriptionUpdates();
        for (auto& b : buffers(samples)) EXPECT_TRUE(m.streamAudio(std::move(b)));
        const std::string final = m.finish();
        if (text) *text = final;
        std::vector<SlidingWindowTranscriptionUpdate> out;
        if (!updates.isTerminated()) {
            ADD_FAILURE() << "finish() left the update stream open";
            updates.finish();
        }
        while (auto u = updates.next()) out.push_back(std::move(*u));
        return out;
    }

    // Whole-stream frame of each window's first token: the script speaks at
    // a window's frame 2 and the decoder times it one frame earlier.
    static std::vector<int> firstTokenFrames(const std::vector<SlidingWindowTranscriptionUpdate>& updates) {
        std::vector<int> frames;
        for (const auto& u : updates)
            frames.push_back(
                u.tokenTimings.empty() ? -1 : static_cast<int>(std::lround(u.tokenTimings[0].startTime / 0.08)));
        return frames;
    }

    static testing::TinyParakeet* tiny_;
};
testing::TinyParakeet* SlidingWindowManagerTest::tiny_ = nullptr;

TEST_F(SlidingWindowManagerTest, WindowsAdvanceByOneChunkAndTheLastEndsAtTheFinalSample) {
    struct Case {
        const char* name;
        std::size_t samples;
        std::vector<int> frames;  // window start / 1280 + 1, per window
    };
    const std::vector<Case> cases{
        // Only the tail: one window over samples 0 to 80000.
        {"5 s", 80000, {1}},
        // One regular window (0 to 208000), then the last pulled back from
        // 144000 to a chunk plus left context before the end: 112000.
        {"20 s", 320000, {1, 112000 / 1280 + 1}},
        // Regular windows at 0 and 144000 (frame 112.5, rounded toward
        // zero), the last from 480000 - 176000 - 32000 = 272000.
        {"30 s", 480000, {1, 112 + 1, 272000 / 1280 + 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = started();
        auto updates = run(*m, tone(c.samples));
        EXPECT_EQ(firstTokenFrames(updates), c.frames);
        for (const auto& u : updates) {
            EXPECT_EQ(u.text, "hello world.");
            EXPECT_EQ(u.tokenIds, (std::vector<int>{testing::kHello, testing::kWorld, testing::kDot}));
            EXPECT_EQ(u.tokens(), (std::vector<std::string>{" hello", " world", "."}));
            EXPECT_FALSE(u.ctcDetectedTerms);
            EXPECT_FALSE(u.ctcAppliedTerms);
        }
        EXPECT_EQ(m->processedChunks(), static_cast<std::int64_t>(c.frames.size()));
    }
}

TEST_F(SlidingWindowManagerTest, ConfirmedWindowsPromoteThePendingText) {
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({sink});
    {
        // 30 s: every window comes after 10 s of audio with a high
        // confidence, so each confirms and promotes the one before it.
        auto m = started();
        std::string text;
        auto updates = run(*m, tone(480000), &text);
        ASSERT_EQ(updates.size(), 3u);
        for (const auto& u : updates) EXPECT_TRUE(u.isConfirmed);
        EXPECT_EQ(m->confirmedTranscript(), "hello world. hello world.");
        EXPECT_EQ(m->volatileTranscript(), "hello world.");
        EXPECT_EQ(text, "hello world. hello world. hello world.") << "the rendering of the whole token history";
        EXPECT_TRUE(sink->contains("CONFIRMED ("));
    }
    {
        // Under 10 s nothing is confirmed, whatever the confidence.
        sink->clear();
        auto m = started();
        auto updates = run(*m, tone(80000));
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_FALSE(updates[0].isConfirmed);
        EXPECT_EQ(m->confirmedTranscript(), "");
        EXPECT_EQ(m->volatileTranscript(), "hello world.");
        EXPECT_TRUE(sink->contains("insufficient context (5.0s)"));
    }
    {
        // A threshold no window reaches: the texts pile up as volatile.
        sink->clear();
        SlidingWindowAsrConfig strict;
        strict.confirmationThreshold = 1.01;
        auto m = started(strict);
        auto updates = run(*m, tone(480000));
        ASSERT_EQ(updates.size(), 3u);
        EXPECT_EQ(m->confirmedTranscript(), "");
        EXPECT_EQ(m->volatileTranscript(), "hello world. hello world. hello world.");
        EXPECT_TRUE(sink->contains("low confidence"));
    }
}

TEST_F(SlidingWindowManagerTest, SilentWindowsHaveTheLowestConfidenceAndAreNeverConfirmed) {
    auto m = started();
    auto updates = run(*m, std::vector<float>(480000, 0.0f));
    ASSERT_EQ(updates.size(), 3u);
    for (const auto& u : updates) {
        EXPECT_EQ(u.text, "");
        EXPECT_FLOAT_EQ(u.confidence, 0.1f);
        EXPECT_FALSE(u.isConfirmed);
    }
}

TEST_F(SlidingWindowManagerTest, StartingNeedsAValidConfigurationModelsAndNoRunningTask) {
    {
        auto m = SlidingWindowAsrManager::create();
        EXPECT_THROW(m->startStreaming(AudioSource::microphone), ASRError);
    }
    {
        SlidingWindowAsrConfig wide;
        wide.chunkSeconds = 12;
        auto m = SlidingWindowAsrManager::create(wide);
        m->loadModels(*tiny_->models);
        try {
            m->startStreaming(AudioSource::microphone);
            FAIL();
        } catch (const SlidingWindowAsrError& e) {
            EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
        }
    }
    {
        // A second start while the first task still reads the input would
        // leave two tasks taking buffers from one stream.
        auto m = SlidingWindowAsrManager::create();
        m->loadModels(*tiny_->models);
        m->startStreaming(AudioSource::system);
        try {
            m->startStreaming(AudioSource::microphone);
            FAIL();
        } catch (const SlidingWindowAsrError& e) {
            EXPECT_STREQ(e.what(), "A stream already exists for source: system");
        }
        EXPECT_EQ(m->source(), AudioSource::system);
        for (auto& b : buffers(tone(80000))) m->streamAudio(std::move(b));
        EXPECT_EQ(m->finish(), "hello world.");
        // Once the task has ended a new start is allowed; the input stays
        // closed, so the new task ends at once.
        EXPECT_NO_THROW(m->startStreaming(AudioSource::microphone));
        EXPECT_FALSE(m->streamAudio(buffers(tone(100))[0]));
        EXPECT_EQ(m->finish(), "hello world.") << "the transcripts stay until reset()";
        EXPECT_EQ(m->processedChunks(), 1);
    }
}

TEST_F(SlidingWindowManagerTest, UpdateStreamsEndAndReplaceEachOther) {
    auto m = started();
    auto first = m->transcriptionUpdates();
    auto second = m->transcriptionUpdates();  // silences the first, which stays open
    auto third = m->transcriptionUpdates();
    second.cancel();  // an earlier stream going away leaves the current one in place
    for (auto& b : buffers(tone(80000))) m->streamAudio(std::move(b));
    m->finish();
    EXPECT_FALSE(first.isTerminated());
    ASSERT_TRUE(third.isTerminated()) << "finish() ends the current stream";
    auto u = third.next();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->text, "hello world.");
    EXPECT_FALSE(third.next());

    // A stream its consumer dropped without cancelling ends when the
    // recogniser lets go of it too, and the next stream still works.
    auto m3 = started();
    { auto dropped = m3->transcriptionUpdates(); }
    auto current = m3->transcriptionUpdates();
    for (auto& b : buffers(tone(80000))) m3->streamAudio(std::move(b));
    m3->finish();
    EXPECT_TRUE(current.next());

    auto m2 = started();
    auto updates = m2->transcriptionUpdates();
    m2->cancel();
    EXPECT_TRUE(updates.isTerminated()) << "cancel() ends the stream";
    EXPECT_FALSE(m2->streamAudio(buffers(tone(100))[0])) << "cancel() closes the input";
}

TEST_F(SlidingWindowManagerTest, InputBeyondTheLimitIsDroppedAndReported) {
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({sink});
    // Not started: nothing drains the input, so it fills up.
    auto m = SlidingWindowAsrManager::create({}, SlidingWindowInputLimits{1.0});
    m->loadModels(*tiny_->models);
    auto pieces = buffers(tone(48000));  // six buffers of 0.5 s
    std::vector<bool> accepted;
    for (auto& b : pieces) accepted.push_back(m->streamAudio(std::move(b)));
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, false, false, false, false}));
    EXPECT_EQ(m->droppedInputBuffers(), 4);
    EXPECT_EQ(sink->messages(base::LogLevel::warning).size(), 1u) << "one warning per overflow";
    EXPECT_TRUE(sink->contains("Audio buffer overflow occurred"));

    // A buffer at another rate counts by its duration: 1 s at 48 kHz stereo
    // is too much on its own.
    platform::PcmBuffer wide(platform::AudioFormat{48000, 2, platform::SampleFormat::float32, false}, 48000);
    wide.setFrameLength(48000);
    EXPECT_FALSE(m->streamAudio(std::move(wide)));

    m->startStreaming(AudioSource::microphone);
    EXPECT_EQ(m->finish(), "hello world.") << "what was accepted is decoded";
    EXPECT_TRUE(sink->contains("audio buffer(s) were dropped because the input was full"));
}

TEST_F(SlidingWindowManagerTest, ResetClearsTextAndPositionButKeepsTheStreamRunning) {
    auto m = started();
    auto updates = m->transcriptionUpdates();
    for (auto& b : buffers(tone(240000))) m->streamAudio(std::move(b));
    ASSERT_TRUE(updates.next()) << "the first regular window (0 to 208000)";
    m->reset();
    EXPECT_EQ(m->volatileTranscript(), "");
    EXPECT_EQ(m->processedChunks(), 0);
    // The window position starts again from 0: 5 s more give one tail
    // window over those 5 s alone, its first token at the stream's frame 1.
    for (auto& b : buffers(tone(80000))) m->streamAudio(std::move(b));
    EXPECT_EQ(m->finish(), "hello world.");
    auto tail = updates.next();
    ASSERT_TRUE(tail);
    ASSERT_FALSE(tail->tokenTimings.empty());
    EXPECT_NEAR(tail->tokenTimings[0].startTime, 0.08, 1e-9);
}

TEST(SlidingWindowFailures, EveryWindowFailingMakesFinishThrowTheLastError) {
    // A prediction network of one layer where the recogniser keeps two:
    // every decode fails inside the models.
    mlrt::testing::TempDir dir;
    testing::TdtFixtureOptions o;
    o.tokenIds = {testing::kHello, testing::kBlank};
    o.blankId = testing::kBlank;
    o.encoderHidden = 1024;
    o.decoderLayers = 1;
    testing::ScriptedEncoder speech(o, 188);
    testing::writeModelSet(dir.path() / "v3", o, speech, {{testing::kHello, "\u2581hello"}});
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({sink});
    auto m = SlidingWindowAsrManager::create();
    m->loadModels(AsrModels::loadLocal(dir.path() / "v3", AsrModelVersion::v3));
    m->startStreaming(AudioSource::microphone);
    for (auto& b : buffers(tone(480000))) m->streamAudio(std::move(b));
    try {
        m->finish();
        FAIL() << "expected the last window's error";
    } catch (const SlidingWindowAsrError& e) {
        EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
        EXPECT_EQ(std::string(e.what()).rfind("Model processing failed: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(m->failedWindowCount(), 3) << "the stream goes on after a failed window";
    EXPECT_TRUE(sink->contains("Model processing error (window failure #3): "));
    EXPECT_TRUE(sink->contains("Successfully reset decoder state during error recovery"));
    EXPECT_TRUE(sink->contains("All 3 window(s) failed to process"));
}

TEST(SlidingWindowHelpers, FrameOffsetsTextJoiningAndRenderedLastWord) {
    EXPECT_EQ(sliding_window::applyGlobalFrameOffset({1, 2}, 144000), (std::vector<int>{113, 114}));
    EXPECT_EQ(sliding_window::applyGlobalFrameOffset({1, 2}, 1279), (std::vector<int>{1, 2}));
    EXPECT_EQ(sliding_window::appendingVolatile("", ""), "");
    EXPECT_EQ(sliding_window::appendingVolatile("a", ""), "a");
    EXPECT_EQ(sliding_window::appendingVolatile("", "b"), "b");
    EXPECT_EQ(sliding_window::appendingVolatile("a", "b"), "a b");

    auto replacement = [](std::string original, std::optional<std::string> word, bool apply) {
        RescoringResult r;
        r.originalWord = std::move(original);
        r.replacementWord = std::move(word);
        r.shouldReplace = apply;
        return r;
    };
    struct Case {
        const char* name;
        std::string raw, final;
        std::vector<RescoringResult> replacements;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"no words", "  ", "x", {}, std::nullopt},
        {"no replacement", "use a hash", "use a hash", {}, "hash"},
        {"replaced last word, compared without case and punctuation",
         "call Kubernetes.",
         "call Kubernetes.",
         {replacement("kubernetes", "Kubernetes", true)},
         "Kubernetes"},
        {"a replacement not applied is skipped",
         "use hash",
         "use hash",
         {replacement("hash", "Hashmap", false)},
         "hash"},
        {"an empty replacement falls back to the final text",
         "use hash",
         "use map",
         {replacement("hash", "", true)},
         "map"},
        {"final text without words", "hash", "", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sliding_window::renderedLastWord(c.raw, c.final, c.replacements), c.expected);
    }
}

}  // namespace
}  // namespace ossavin
