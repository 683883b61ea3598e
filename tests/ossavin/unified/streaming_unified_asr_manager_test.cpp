// The streaming recogniser over the tiny Unified model set and speech from
// espeak-ng: every spoken word decodes to "word".

#include "ossavin/unified/streaming_unified_asr_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <thread>

#include "../shared/test_support.h"
#include "support/common/hold.h"
#include "support/common/poll.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/download/model_names.h"
#include "ossavin/unified/unified_asr_manager.h"
#include "unified_fixture.h"

namespace ossavin {
namespace {

namespace U = ModelNames::ParakeetUnified;

constexpr std::size_t kBlock = 4000;  // 250 ms, as capture delivers it

std::string words(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += i ? " word" : "word";
    return text;
}

std::size_t wordCount(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("word"); at != std::string::npos; at = text.find("word", at + 1)) ++n;
    return n;
}

class StreamingUnifiedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        folder_ = dir_->path() / "parakeet-unified-en-0.6b";
        testing::writeUnifiedModelSet(folder_, {testing::allStreamingGeometries()});
        speech_ =
            new std::vector<float>(testing::spokenWords({"hello", "there", "general", "speech", "tests", "are", "fun",
                                                         "today", "again", "and", "more", "words", "please"}));
    }
    static void TearDownTestSuite() {
        delete speech_;
        delete dir_;
    }
    void SetUp() override {
        if (speech_->empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    }

    static void stream(StreamingUnifiedAsrManager& manager, const std::vector<float>& audio) {
        for (std::size_t i = 0; i < audio.size(); i += kBlock) {
            manager.appendSamples(std::span<const float>(audio).subspan(i, std::min(kBlock, audio.size() - i)));
            manager.processBufferedAudio();
        }
    }

    static inline testing::TempDir* dir_ = nullptr;
    static inline std::filesystem::path folder_;
    static inline std::vector<float>* speech_ = nullptr;
    static constexpr std::size_t kSpokenWords = 13;
};

TEST_F(StreamingUnifiedTest, EveryGeometryStreamsTheOfflineTranscript) {
    UnifiedAsrManager offline(std::nullopt, UnifiedConfig::standard(70, 13, 13));
    offline.loadModels(folder_);
    const auto reference = offline.transcribeWithTimings(*speech_);
    ASSERT_EQ(reference.text, words(kSpokenWords));

    for (const auto& geometry : testing::allStreamingGeometries()) {
        SCOPED_TRACE(geometry.contextSuffix());
        StreamingUnifiedAsrManager manager(std::nullopt, geometry);
        manager.loadModels(folder_);
        std::vector<std::string> partials;
        manager.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });

        // Partial text grows while the audio arrives, one window behind at most.
        std::size_t halfway = 0;
        for (std::size_t i = 0; i < speech_->size(); i += kBlock) {
            manager.appendSamples(std::span<const float>(*speech_).subspan(i, std::min(kBlock, speech_->size() - i)));
            manager.processBufferedAudio();
            if (i < speech_->size() / 2) halfway = wordCount(manager.getPartialTranscript());
        }
        EXPECT_GE(halfway, 4u);
        EXPECT_GE(partials.size(), kSpokenWords);
        for (std::size_t i = 1; i < partials.size(); ++i) {
            EXPECT_EQ(partials[i].rfind(partials[i - 1], 0), 0u) << partials[i - 1] << " | " << partials[i];
            EXPECT_NE(partials[i], partials[i - 1]);  // only windows that emitted call back
        }

        const std::string text = manager.finish();
        EXPECT_EQ(text, words(kSpokenWords));
        EXPECT_EQ(manager.getPartialTranscript(), text);
        const auto callbacks = partials.size();
        EXPECT_EQ(manager.finish(), text);  // again: same text, no window
        EXPECT_EQ(partials.size(), callbacks);

        // Times are monotonic and within one encoder frame of the offline ones.
        const auto timings = manager.consumeTokenTimings();
        ASSERT_EQ(timings.size(), reference.tokenTimings.size());
        for (std::size_t i = 0; i < timings.size(); ++i) {
            EXPECT_EQ(timings[i].token, reference.tokenTimings[i].token);
            EXPECT_NEAR(timings[i].startTime, reference.tokenTimings[i].startTime, 0.0801) << i;
            EXPECT_LE(timings[i].startTime, timings[i].endTime);
            if (i > 0) EXPECT_LE(timings[i - 1].endTime, timings[i].startTime + 1e-9);
        }
        EXPECT_TRUE(manager.consumeTokenTimings().empty());
    }
}

TEST_F(StreamingUnifiedTest, FinishDecodesEveryBufferedWindowThenTheRemainder) {
    StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(70, 2, 2));
    manager.loadModels(folder_);
    manager.appendSamples(*speech_);  // never processed before finish
    EXPECT_EQ(manager.finish(), words(kSpokenWords));
    const auto wordTimings = manager.consumeWordTimings();
    ASSERT_EQ(wordTimings.size(), kSpokenWords);
    EXPECT_EQ(wordTimings.front().word, "word");
}

TEST_F(StreamingUnifiedTest, StreamLifeCycle) {
    StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(70, 7, 1));
    EXPECT_EQ(manager.displayName(), "Parakeet Unified 0.6B (640ms)");
    EXPECT_THROW(manager.processBufferedAudio(), ASRError);
    EXPECT_THROW(manager.finish(), ASRError);
    manager.loadModels(folder_);

    int callbacks = 0;
    manager.setPartialTranscriptCallback([&](const std::string&) { ++callbacks; });
    EXPECT_EQ(manager.finish(), "");  // no audio: no window
    EXPECT_EQ(callbacks, 0);

    // Less audio than the first window needs: nothing runs.
    manager.reset();
    manager.appendSamples(std::vector<float>(1000, 0.0f));
    manager.processBufferedAudio();
    EXPECT_EQ(manager.getPartialTranscript(), "");

    // A whole stream, then audio after finish is not kept.
    manager.reset();
    stream(manager, *speech_);
    const std::string first = manager.finish();
    const auto firstTimings = manager.consumeTokenTimings();
    const auto held = manager.pendingSampleCount();
    EXPECT_LE(held, static_cast<std::size_t>(UnifiedConfig::standard(70, 7, 1).windowSamples()));
    manager.appendSamples(*speech_);
    EXPECT_EQ(manager.pendingSampleCount(), held);
    EXPECT_EQ(manager.finish(), first);
    EXPECT_TRUE(manager.consumeTokenTimings().empty());

    // After reset the next stream starts at sample 0 with a fresh history and
    // the callback still set.
    manager.reset();
    EXPECT_EQ(manager.getPartialTranscript(), "");
    const int before = callbacks;
    stream(manager, *speech_);
    EXPECT_EQ(manager.finish(), first);
    EXPECT_GT(callbacks, before);
    const auto secondTimings = manager.consumeTokenTimings();
    ASSERT_EQ(secondTimings.size(), firstTimings.size());
    EXPECT_EQ(secondTimings.front().startTime, firstTimings.front().startTime);

    manager.cleanup();
    EXPECT_FALSE(manager.isLoaded());
    EXPECT_THROW(manager.processBufferedAudio(), ASRError);
    manager.loadModels(folder_);
    stream(manager, *speech_);
    EXPECT_EQ(manager.finish(), first);
}

TEST_F(StreamingUnifiedTest, AFailedLoadKeepsThePreviousModelSetWhole) {
    // A second folder whose encoder hears nothing and whose joint network is
    // missing: loading it must not leave its encoder beside the old decoder.
    const auto geometry = UnifiedConfig::standard(70, 13, 13);
    auto broken = dir_->path() / "broken";
    testing::writeUnifiedModelSet(broken, {{geometry}, false, 1e9f});
    std::filesystem::remove_all(broken / U::jointDecisionFile);
    auto badVocabulary = dir_->path() / "bad-vocabulary";
    testing::writeUnifiedModelSet(badVocabulary, {{geometry}, false, 1e9f});
    std::ofstream(badVocabulary / U::vocab) << "[\"not\", \"an\", \"object\"]";

    StreamingUnifiedAsrManager manager(std::nullopt, geometry);
    EXPECT_ANY_THROW(manager.loadModels(broken));
    EXPECT_FALSE(manager.isLoaded());  // nothing half-loaded from a first failed load
    manager.loadModels(folder_);
    EXPECT_ANY_THROW(manager.loadModels(broken));
    EXPECT_THROW(manager.loadModels(badVocabulary), TokenizerError);
    stream(manager, *speech_);
    EXPECT_EQ(manager.finish(), words(kSpokenWords));
}

TEST_F(StreamingUnifiedTest, ResetDuringAWindowNeverLeaksIntoTheNewStream) {
    // One thread streams speech through an encoder that takes a while; the
    // test resets as soon as a window has emitted, so the reset lands while
    // the next window is being encoded, and starts a silent stream. That
    // window must store nothing in the new stream, and its call must not fail.
    const auto geometry = UnifiedConfig::standard(70, 7, 7);
    auto slow = dir_->path() / "slow";
    testing::UnifiedFixtureOptions options{{geometry}, false};
    options.slowEncoder = true;
    testing::writeUnifiedModelSet(slow, options);
    StreamingUnifiedAsrManager manager(std::nullopt, geometry);
    manager.loadModels(slow);
    std::atomic<int> emitted{0};
    manager.setPartialTranscriptCallback([&](const std::string&) { ++emitted; });
    const std::vector<float> speech(speech_->begin(), speech_->begin() + 2 * 16000);
    for (int round = 0; round < 2; ++round) {
        manager.reset();
        emitted = 0;
        manager.appendSamples(speech);
        std::string error;
        std::thread decoding([&] {
            try {
                manager.processBufferedAudio();
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        while (emitted.load() < 1) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        manager.reset();
        manager.appendSamples(std::vector<float>(16000, 0.0f));
        decoding.join();
        EXPECT_EQ(error, "") << "round " << round;
        manager.processBufferedAudio();
        ASSERT_EQ(manager.finish(), "") << "round " << round;
        ASSERT_TRUE(manager.consumeTokenTimings().empty()) << "round " << round;
    }
}

std::vector<std::pair<std::string, double>> tokenStarts(const std::vector<TokenTiming>& timings) {
    std::vector<std::pair<std::string, double>> starts;
    for (const auto& timing : timings) starts.emplace_back(timing.token, timing.startTime);
    return starts;
}

TEST_F(StreamingUnifiedTest, AResetDuringACallEndsItQuietlyAndTheNextStreamDecodesAllItsAudio) {
    // The old stream is the speech 0.3 s late, so anything of it in the new
    // stream shows in the times. The reset comes from the partial-transcript
    // callback of a window well into the old stream, where the next window
    // no longer starts at sample 0: a plan of the old stream committed to the
    // new one would leave the new stream's first words undecoded.
    const auto geometry = UnifiedConfig::standard(70, 13, 13);
    const std::vector<float> newAudio(speech_->begin(), speech_->begin() + 9 * 16000);
    const std::vector<float> oldAudio(speech_->begin() + 4800, speech_->begin() + 4800 + 10 * 16000);
    const std::size_t liveHead = 16000;  // less than the first window needs

    // What the new stream decodes when nothing interrupts it.
    StreamingUnifiedAsrManager manager(std::nullopt, geometry);
    manager.loadModels(folder_);
    manager.appendSamples(newAudio);
    const std::string expectedText = manager.finish();
    const auto expectedStarts = tokenStarts(manager.consumeTokenTimings());
    ASSERT_EQ(expectedText, words(7));

    struct Case {
        const char* name;
        // The callback waits until the new stream has begun. Otherwise the
        // reset lands wherever the call has got to once the callback
        // returned: were a window planned in one turn of the lock and its
        // samples taken in another, between the two in about half the rounds.
        bool holdTheWindow;
        bool oldCallFinishes;
        enum { wholeFileAtOnce, liveAfterTheHead, afterTheOldCallEnded } next;
        int rounds;
    };
    const Case cases[] = {
        {"a finish cut short, then a batch pass", true, true, Case::wholeFileAtOnce, 1},
        {"a finish cut short, then a live stream", true, true, Case::liveAfterTheHead, 1},
        {"a pass cut short, then a batch pass", false, false, Case::wholeFileAtOnce, 6},
        {"a pass cut short, then a stream once it ended", false, false, Case::afterTheOldCallEnded, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            manager.reset();
            std::atomic<bool> triggered{false};
            std::atomic<bool> resumed{false};
            std::atomic<bool> oldCallEnded{false};
            manager.setPartialTranscriptCallback([&](const std::string& text) {
                if (wordCount(text) < 6 || triggered.exchange(true)) return;
                if (c.holdTheWindow)
                    while (!resumed) std::this_thread::yield();
            });
            manager.appendSamples(oldAudio);
            std::string oldText = "(none)";
            std::string error;
            std::thread oldCall([&] {
                try {
                    if (c.oldCallFinishes)
                        oldText = manager.finish();
                    else
                        manager.processBufferedAudio();
                } catch (const std::exception& e) {
                    error = e.what();
                }
                oldCallEnded = true;
            });
            const auto deadline = std::chrono::steady_clock::now() + test_support::kMachineBound;
            while (!triggered && !oldCallEnded && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            const bool reached = triggered;
            manager.reset();
            std::size_t appended = 0;
            if (c.next == Case::wholeFileAtOnce) appended = newAudio.size();
            if (c.next == Case::liveAfterTheHead) appended = liveHead;
            manager.appendSamples(std::span<const float>(newAudio).first(appended));
            resumed = true;
            oldCall.join();
            ASSERT_TRUE(reached) << "the old stream never reached its sixth word";
            EXPECT_EQ(error, "");
            if (c.oldCallFinishes) EXPECT_EQ(oldText, "") << "the old stream is gone; this text is not its own";

            stream(manager,
                   std::vector<float>(newAudio.begin() + static_cast<std::ptrdiff_t>(appended), newAudio.end()));
            EXPECT_EQ(manager.finish(), expectedText);
            EXPECT_EQ(tokenStarts(manager.consumeTokenTimings()), expectedStarts);
            if (::testing::Test::HasFailure()) break;
        }
    }
}

using test_support::Hold;

TEST_F(StreamingUnifiedTest, AWindowHeldInFlightAcrossAResetLeavesTheNewStreamWhole) {
    // A window of the old stream is held after its encoder ran (its frames
    // not yet counted as decoded) or after its decoder ran (its tokens not
    // yet stored) until the new stream has begun. Counting its frames in the
    // new stream would leave the new stream's first words undecoded; storing
    // its tokens would put an old word into the new text. The held window is
    // the one that decodes the old stream's sixth word, well into the stream.
    using Stage = StreamingUnifiedAsrManager::WindowStage;
    const auto geometry = UnifiedConfig::standard(70, 13, 13);
    const std::vector<float> newAudio(speech_->begin(), speech_->begin() + 9 * 16000);
    const std::vector<float> oldAudio(speech_->begin() + 4800, speech_->begin() + 4800 + 10 * 16000);
    const std::size_t liveHead = 16000;  // less than the first window needs

    StreamingUnifiedAsrManager manager(std::nullopt, geometry);
    manager.loadModels(folder_);
    manager.appendSamples(newAudio);
    const std::string expectedText = manager.finish();
    const auto expectedStarts = tokenStarts(manager.consumeTokenTimings());
    ASSERT_EQ(expectedText, words(7));

    // Which window, counted at each stage, stores the old stream's sixth word.
    manager.reset();
    std::map<Stage, int> windows;
    std::map<Stage, int> sixthWordWindow;
    manager.setWindowStageObserver([&](Stage stage) { ++windows[stage]; });
    manager.setPartialTranscriptCallback([&](const std::string& text) {
        if (wordCount(text) >= 6 && sixthWordWindow.empty()) sixthWordWindow = windows;
    });
    manager.appendSamples(oldAudio);
    manager.processBufferedAudio();
    manager.setPartialTranscriptCallback({});
    ASSERT_EQ(sixthWordWindow.size(), 2u);

    struct Case {
        const char* name;
        Stage heldAt;
        bool oldCallFinishes;
        bool nextIsLive;  // the new stream's head only, then the rest in blocks
    };
    const Case cases[] = {
        {"encoded in a pass, then a batch pass", Stage::encoded, false, false},
        {"encoded in a finish, then a live stream", Stage::encoded, true, true},
        {"decoded in a pass, then a live stream", Stage::decoded, false, true},
        {"decoded in a finish, then a batch pass", Stage::decoded, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager.reset();
        Hold hold;
        int seen = 0;
        manager.setWindowStageObserver([&](Stage stage) {
            if (stage == c.heldAt && ++seen == sixthWordWindow[c.heldAt]) hold.block();
        });
        manager.appendSamples(oldAudio);
        std::string oldText = "(none)";
        std::string error;
        std::thread oldCall([&] {
            try {
                if (c.oldCallFinishes)
                    oldText = manager.finish();
                else
                    manager.processBufferedAudio();
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        const bool reached = hold.waitUntilReached();
        manager.reset();
        const std::size_t appended = c.nextIsLive ? liveHead : newAudio.size();
        manager.appendSamples(std::span<const float>(newAudio).first(appended));
        hold.release();
        oldCall.join();
        manager.setWindowStageObserver({});
        ASSERT_TRUE(reached);
        EXPECT_EQ(error, "");
        if (c.oldCallFinishes) EXPECT_EQ(oldText, "") << "the old stream is gone; this text is not its own";

        stream(manager, std::vector<float>(newAudio.begin() + static_cast<std::ptrdiff_t>(appended), newAudio.end()));
        EXPECT_EQ(manager.finish(), expectedText);
        EXPECT_EQ(tokenStarts(manager.consumeTokenTimings()), expectedStarts);
    }
}

TEST_F(StreamingUnifiedTest, TokensWithoutAPieceAddNeitherTextNorTiming) {
    auto folder = dir_->path() / "unmapped";
    const auto geometry = UnifiedConfig::standard(70, 13, 13);
    testing::writeUnifiedModelSet(folder, {{geometry}, true, 0.5f, true});
    StreamingUnifiedAsrManager manager(std::nullopt, geometry);
    manager.loadModels(folder);
    stream(manager, *speech_);
    EXPECT_EQ(manager.finish(), words(kSpokenWords));
    EXPECT_EQ(manager.consumeTokenTimings().size(), 2 * kSpokenWords);
    UnifiedAsrManager offline(std::nullopt, geometry);
    offline.loadModels(folder);
    const auto result = offline.transcribeWithTimings(*speech_);
    EXPECT_EQ(result.text, words(kSpokenWords));
    EXPECT_EQ(result.tokenTimings.size(), 2 * kSpokenWords);
}

TEST_F(StreamingUnifiedTest, AudioBuffersOfAnotherFormatAreConverted) {
    // The speech at 48 kHz in two channels, delivered as the capture does.
    const std::size_t frames = speech_->size() * 3;
    platform::PcmBuffer buffer(platform::AudioFormat{48000.0, 2, platform::SampleFormat::float32, false},
                               static_cast<std::uint32_t>(frames));
    buffer.setFrameLength(static_cast<std::uint32_t>(frames));
    for (std::uint32_t channel = 0; channel < 2; ++channel) {
        float* out = buffer.floatChannelData(channel);
        for (std::size_t i = 0; i < frames; ++i) {
            // Linear interpolation between the 16 kHz samples.
            const std::size_t at = i / 3;
            const float next = at + 1 < speech_->size() ? (*speech_)[at + 1] : 0.0f;
            out[i] = (*speech_)[at] + (next - (*speech_)[at]) * static_cast<float>(i % 3) / 3.0f;
        }
    }
    StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(70, 13, 13));
    manager.loadModels(folder_);
    manager.appendAudio(buffer);
    EXPECT_NEAR(static_cast<double>(manager.pendingSampleCount()), static_cast<double>(speech_->size()), 16.0);
    EXPECT_EQ(manager.finish(), words(kSpokenWords));
}

TEST(StreamingUnifiedConfigurationTest, NamesAndComputeUnits) {
    struct Case {
        std::int64_t chunk, right;
        std::string name;
    };
    for (const auto& c : std::vector<Case>{{13, 13, "Parakeet Unified 0.6B (2080ms)"},
                                           {7, 7, "Parakeet Unified 0.6B (1120ms)"},
                                           {7, 1, "Parakeet Unified 0.6B (640ms)"},
                                           {2, 2, "Parakeet Unified 0.6B (320ms)"}})
        EXPECT_EQ(StreamingUnifiedAsrManager(std::nullopt, UnifiedConfig::standard(70, c.chunk, c.right)).displayName(),
                  c.name);

    const auto fresh = StreamingUnifiedAsrManager(std::nullopt, UnifiedConfig::standard(70, 2, 2)).mlConfiguration();
    EXPECT_EQ(fresh.computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(fresh.allowLowPrecisionAccumulationOnGPU);

    mlrt::ModelConfiguration all;
    all.computeUnits = mlrt::ComputeUnits::all;
    using M = StreamingUnifiedAsrManager;
    EXPECT_EQ(M::encoderConfiguration(all, UnifiedEncoderPrecision::int8).computeUnits,
              mlrt::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(M::encoderConfiguration(all, UnifiedEncoderPrecision::fp16), all);
    mlrt::ModelConfiguration gpu;
    gpu.computeUnits = mlrt::ComputeUnits::cpuAndGPU;
    EXPECT_EQ(M::encoderConfiguration(gpu, UnifiedEncoderPrecision::int8), gpu);
    EXPECT_THROW(StreamingUnifiedAsrManager(std::nullopt, UnifiedConfig{}), std::invalid_argument);
}

}  // namespace
}  // namespace ossavin
