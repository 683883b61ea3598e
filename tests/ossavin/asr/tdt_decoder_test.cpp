// The greedy TDT decoder over scripted prediction and joint networks.

#include <gtest/gtest.h>

#include <cmath>

#include "base/concurrency/task.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/parakeet/tdt_decoder_v3.h"
#include "support/mlrt/model_folder.h"
#include "tdt_fixture.h"

namespace ossavin {
namespace {

using testing::ScriptedEncoder;
using testing::TdtFixtureOptions;

using testing::kTdtBlank;
using testing::kTdtDot;

constexpr int A = 10, B = 11, C = 12, THE = 506, LE = 42, CYR = 20;

const Vocabulary& decoderVocabulary() {
    static const Vocabulary v{{A, "\u2581he"},
                              {B, "llo"},
                              {C, "\u2581world"},
                              {kTdtDot, "."},
                              {THE, "\u2581the"},
                              {LE, "\u2581le"},
                              {CYR, "\u2581\u043f\u0440\u0438"}};
    return v;
}

TdtFixtureOptions fixtureOptions(int topK = 0) {
    TdtFixtureOptions o;
    o.tokenIds = {A, B, C, kTdtDot, THE, LE, CYR, kTdtBlank};
    o.blankId = kTdtBlank;
    o.encoderHidden = 128;
    o.topK = topK;
    return o;
}

class TdtDecoderTest : public ::testing::Test {
protected:
    void SetUp() override { load(0); }

    void load(int topK) {
        options = fixtureOptions(topK);
        testing::writeTdtModels(dir.path() / std::to_string(topK), options);
        decoderModel = mlrt::Model::load(dir.path() / std::to_string(topK) / "Decoder.mlmodelc");
        jointModel = mlrt::Model::load(dir.path() / std::to_string(topK) / "JointDecisionv3.mlmodelc");
    }

    ASRConfig config(int maxSymbols = 10, int maxTokens = 150) {
        ASRConfig c;
        c.encoderHiddenSize = options.encoderHidden;
        c.tdtConfig.maxSymbolsPerStep = maxSymbols;
        c.tdtConfig.maxTokensPerChunk = maxTokens;
        return c;
    }

    TdtHypothesis decode(const ScriptedEncoder& encoder, int frames, TdtDecoderState& state,
                         TdtDecodeArguments args = {}, ASRConfig c = {}) {
        if (c.encoderHiddenSize != options.encoderHidden) c = config();
        if (args.encoderSequenceLength == 0) args.encoderSequenceLength = frames;
        if (args.actualAudioFrames == 0) args.actualAudioFrames = frames;
        if (!args.vocabulary) args.vocabulary = &decoderVocabulary();
        TdtDecoderV3 decoder(c);
        return decoder.decodeWithTimings(encoder.array(), *decoderModel, *jointModel, state, args);
    }

    static double predictionCalls(const TdtDecoderState& state) { return state.hiddenState.value(0); }

    mlrt::testing::TempDir dir;
    TdtFixtureOptions options;
    std::shared_ptr<mlrt::Model> decoderModel;
    std::shared_ptr<mlrt::Model> jointModel;
};

TEST_F(TdtDecoderTest, AllBlankWindowAdvancesAndEmitsNothing) {
    ScriptedEncoder enc(options, 20, /*blankDuration=*/0);
    auto state = TdtDecoderState::make(2);
    auto hyp = decode(enc, 20, state);
    EXPECT_TRUE(hyp.ySequence.empty());
    EXPECT_TRUE(hyp.suppressedTokens.empty());
    EXPECT_EQ(state.timeJump, 0);
    EXPECT_FALSE(state.predictorOutput.has_value());
    EXPECT_FALSE(state.lastToken.has_value());
    // Only the priming step ran the prediction network: blanks never do.
    EXPECT_EQ(predictionCalls(state), 1);
}

TEST_F(TdtDecoderTest, EmitsScriptedTokensWithFramesDurationsAndConfidences) {
    ScriptedEncoder enc(options, 20);
    enc.set(2, kTdtBlank, A, 2).set(4, A, B, 3).set(7, B, C, 1, 4.0f);
    auto state = TdtDecoderState::make(2);
    TdtDecodeArguments args;
    args.globalFrameOffset = 100;
    auto hyp = decode(enc, 20, state, args);
    EXPECT_EQ(hyp.ySequence, (std::vector<int>{A, B, C}));
    EXPECT_EQ(hyp.timestamps, (std::vector<int>{102, 104, 107}));
    EXPECT_EQ(hyp.tokenDurations, (std::vector<int>{2, 3, 1}));
    ASSERT_EQ(hyp.tokenConfidences.size(), 3u);
    EXPECT_FLOAT_EQ(hyp.tokenConfidences[0], enc.probabilityOf(8));
    EXPECT_FLOAT_EQ(hyp.tokenConfidences[2], enc.probabilityOf(4));
    EXPECT_FLOAT_EQ(hyp.score, 2 * enc.probabilityOf(8) + enc.probabilityOf(4));
    EXPECT_EQ(hyp.lastToken, C);
    EXPECT_EQ(state.lastToken, C);
    EXPECT_EQ(state.timeJump, 0);          // the last blank run ends exactly at the window end
    EXPECT_EQ(predictionCalls(state), 4);  // priming + one per token
    ASSERT_TRUE(hyp.decState.has_value());
    EXPECT_TRUE(hyp.decState->hiddenState.sharesStorageWith(state.hiddenState));
}

TEST_F(TdtDecoderTest, SecondTokenOnTheSameFrameAdvancesAndPerFrameLimitForcesAStep) {
    struct Case {
        int maxSymbols;
        std::vector<int> frames;
        std::vector<int> durations;
    };
    // A and B both answer duration 0 at frame 3; C is offered after B at
    // frames 4 and 5. B is stored with duration 1 (the second token on one
    // frame always moves on); with a limit of 2 it also forces an extra step.
    // With a limit of 1 every token forces one extra frame.
    const Case cases[] = {
        {10, {3, 3, 4}, {0, 1, 0}},
        {2, {3, 3, 5}, {0, 1, 0}},
        {1, {3, 4, 5}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxSymbols);
        ScriptedEncoder enc(options, 20);
        enc.set(3, kTdtBlank, A, 0).set(3, A, B, 0);
        enc.set(4, B, C, 0).set(5, B, C, 0).set(6, B, C, 0);
        enc.set(4, A, B, 0);
        auto state = TdtDecoderState::make(2);
        auto hyp = decode(enc, 20, state, {}, config(c.maxSymbols));
        EXPECT_EQ(hyp.ySequence, (std::vector<int>{A, B, C}));
        EXPECT_EQ(hyp.timestamps, c.frames);
        EXPECT_EQ(hyp.tokenDurations, c.durations);
    }
}

TEST_F(TdtDecoderTest, TokenCapEndsTheMainLoopWithANegativeTimeJump) {
    ScriptedEncoder enc(options, 20);
    // A token on every frame: A after anything, one frame each.
    for (int t = 0; t < 20; ++t) enc.setAll(t, A, 1);
    auto state = TdtDecoderState::make(2);
    auto hyp = decode(enc, 20, state, {}, config(10, 3));
    EXPECT_EQ(hyp.ySequence.size(), 3u);
    EXPECT_EQ(hyp.timestamps, (std::vector<int>{0, 1, 2}));
    // The fourth label is neither emitted nor fed to the prediction network.
    EXPECT_EQ(predictionCalls(state), 4);
    EXPECT_EQ(state.timeJump, 4 - 20);
}

TEST_F(TdtDecoderTest, TokensBeforeTheEmissionBoundAreSuppressedButStillConsumed) {
    ScriptedEncoder enc(options, 20);
    enc.set(5, kTdtBlank, A, 1).set(12, A, B, 1);
    auto state = TdtDecoderState::make(2);
    TdtDecodeArguments args;
    args.globalFrameOffset = 90;
    args.emitTokensAfterGlobalFrame = 100;
    auto hyp = decode(enc, 20, state, args);
    EXPECT_EQ(hyp.suppressedTokens, (std::vector<int>{A}));
    EXPECT_EQ(hyp.suppressedTimestamps, (std::vector<int>{95}));
    EXPECT_EQ(hyp.ySequence, (std::vector<int>{B}));
    EXPECT_EQ(hyp.timestamps, (std::vector<int>{102}));
    EXPECT_EQ(predictionCalls(state), 3);
}

TEST_F(TdtDecoderTest, StartFrameRules) {
    struct Case {
        std::optional<int> timeJump;
        int adjustment;
        std::optional<int> override_;
        int expectedFirstFrame;
    };
    const Case cases[] = {
        {0, 0, std::nullopt, 25},
        {3, -10, std::nullopt, 0},
        {std::nullopt, 4, std::nullopt, 4},
        {7, 2, std::nullopt, 9},
        {0, 0, 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedFirstFrame);
        ScriptedEncoder enc(options, 40);
        for (int t = 0; t < 40; ++t) enc.set(t, kTdtBlank, A, 1);
        auto state = TdtDecoderState::make(2);
        state.timeJump = c.timeJump;
        TdtDecodeArguments args;
        args.contextFrameAdjustment = c.adjustment;
        args.initialTimeIndexOverride = c.override_;
        auto hyp = decode(enc, 40, state, args);
        ASSERT_FALSE(hyp.timestamps.empty());
        EXPECT_EQ(hyp.timestamps.front(), c.expectedFirstFrame);
    }
}

TEST_F(TdtDecoderTest, StartAtOrPastTheValidFramesOrTooShortAnOutputLeavesTheStateAlone) {
    ScriptedEncoder enc(options, 20);
    auto state = TdtDecoderState::make(2);
    state.timeJump = 30;
    auto hyp = decode(enc, 20, state, {.contextFrameAdjustment = 1});
    EXPECT_TRUE(hyp.ySequence.empty());
    EXPECT_EQ(state.timeJump, 30);
    EXPECT_EQ(predictionCalls(state), 0);

    auto hyp1 = decode(enc, 20, state, {.encoderSequenceLength = 1, .actualAudioFrames = 20});
    EXPECT_TRUE(hyp1.ySequence.empty());
    EXPECT_EQ(state.timeJump, 30);
    EXPECT_EQ(predictionCalls(state), 0);
}

TEST_F(TdtDecoderTest, NegativeStartFailsAtTheFirstFrameCopy) {
    ScriptedEncoder enc(options, 20);
    auto state = TdtDecoderState::make(2);
    try {
        decode(enc, 20, state, {.contextFrameAdjustment = -2});
        FAIL() << "expected an error";
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Encoder frame index out of range: -2");
    }
}

TEST_F(TdtDecoderTest, TokenWhoseDurationReachesTheWindowEndIsLeftToTheNextWindow) {
    struct Case {
        int frame, durationClass;
        std::vector<int> tokens;
        int timeJump;
    };
    const Case cases[] = {
        {15, 4, {A}, 0},  // 15 + 4 stays inside the 20 frames
        {16, 4, {}, 0},   // 16 + 4 ends exactly at the window end
        {18, 4, {}, 2},   // runs past it
        {19, 1, {}, 0},   // the last frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        ScriptedEncoder enc(options, 20);
        enc.set(c.frame, kTdtBlank, A, c.durationClass);
        auto state = TdtDecoderState::make(2);
        auto hyp = decode(enc, 20, state);
        EXPECT_EQ(hyp.ySequence, c.tokens);
        EXPECT_EQ(state.timeJump, c.timeJump);
        if (c.tokens.empty()) {
            // Neither the hypothesis nor the prediction network took it.
            EXPECT_TRUE(hyp.suppressedTokens.empty());
            EXPECT_FALSE(state.lastToken.has_value());
            EXPECT_EQ(predictionCalls(state), 1.0);  // priming only
        } else {
            EXPECT_EQ(state.lastToken, A);
        }
    }
}

TEST_F(TdtDecoderTest, LastWindowFlushDrainsTokensAtTheEnd) {
    ScriptedEncoder enc(options, 20);
    enc.set(19, kTdtBlank, A, 1);  // reaches the end: the main loop leaves it to the flush
    enc.set(19, A, B, 2);          // only the flush sees what follows A
    for (bool last : {false, true}) {
        SCOPED_TRACE(last);
        auto state = TdtDecoderState::make(2);
        auto hyp = decode(enc, 20, state, {.isLastChunk = last});
        if (last) {
            EXPECT_EQ(hyp.ySequence, (std::vector<int>{A, B}));
            EXPECT_EQ(hyp.timestamps, (std::vector<int>{19, 19}));
            EXPECT_EQ(hyp.tokenDurations, (std::vector<int>{1, 2}));  // the flush stores the mapped duration
            EXPECT_FALSE(state.timeJump.has_value());
            EXPECT_EQ(state.lastToken, B);
        } else {
            EXPECT_TRUE(hyp.ySequence.empty());
            EXPECT_EQ(state.timeJump, 0);
        }
    }
}

TEST_F(TdtDecoderTest, FlushStopsAfterTheBlankRunLimit) {
    // A at frame 16 jumps three frames, so the main loop never sees frame 18.
    // The flush visits the last frame twice, then the one before it. Only
    // there, after A, does the script answer B: a run limit of 2 blanks stops
    // the flush first.
    ScriptedEncoder enc(options, 20);
    enc.set(16, kTdtBlank, A, 3);
    enc.set(18, A, B, 1);
    for (int limit : {2, 5}) {
        SCOPED_TRACE(limit);
        ASRConfig c = config();
        c.tdtConfig.consecutiveBlankLimit = limit;
        auto state = TdtDecoderState::make(2);
        auto hyp = decode(enc, 20, state, {.isLastChunk = true}, c);
        EXPECT_EQ(hyp.ySequence, (limit == 2 ? std::vector<int>{A} : std::vector<int>{A, B}));
    }
}

TEST_F(TdtDecoderTest, FinalStateRules) {
    // A window ending in punctuation drops the cached prediction output; one
    // ending in a word keeps what the state carried in.
    for (int final : {C, kTdtDot}) {
        SCOPED_TRACE(final);
        ScriptedEncoder enc(options, 20);
        enc.set(3, kTdtBlank, A, 1).set(6, A, final, 1);
        auto state = TdtDecoderState::make(2);
        decode(enc, 20, state);
        EXPECT_EQ(state.lastToken, final);
        EXPECT_FALSE(state.predictorOutput.has_value());  // primed: nothing carried in

        mlrt::MultiArray carried({1, 640, 1}, mlrt::MultiArrayDataType::Float32);
        carried.setValue(std::int64_t{0}, 1.0);  // slot of A
        state.lastToken = A;
        state.predictorOutput = carried;
        state.timeJump.reset();
        ScriptedEncoder second(options, 20);
        second.set(2, A, final, 1);
        auto hyp = decode(second, 20, state);
        EXPECT_EQ(hyp.ySequence, (std::vector<int>{final}));
        if (final == kTdtDot) {
            EXPECT_FALSE(state.predictorOutput.has_value());
        } else {
            ASSERT_TRUE(state.predictorOutput.has_value());
            EXPECT_TRUE(state.predictorOutput->sharesStorageWith(carried));
        }
    }
}

TEST_F(TdtDecoderTest, CarriedStateContinuesTheLabelSequenceAcrossWindows) {
    ScriptedEncoder first(options, 20);
    first.set(10, kTdtBlank, A, 1);
    auto state = TdtDecoderState::make(2);
    decode(first, 20, state);
    ASSERT_EQ(state.lastToken, A);
    double callsAfterFirst = predictionCalls(state);
    ASSERT_EQ(state.timeJump, 0);

    // The next window starts at frame 25 and answers after A (not after the blank).
    ScriptedEncoder second(options, 40);
    second.set(26, A, B, 1).set(26, kTdtBlank, C, 1);
    auto hyp = decode(second, 40, state);
    EXPECT_EQ(hyp.ySequence, (std::vector<int>{B}));
    // No priming; the carried token is run once more, then B.
    EXPECT_EQ(predictionCalls(state), callsAfterFirst + 2);
}

TEST_F(TdtDecoderTest, ScriptFilterAndFrenchBlocklist) {
    load(3);
    ScriptedEncoder enc(options, 20);
    // Compact order: A, B, C, kTdtDot, THE, LE, CYR, blank.
    // Frame 2: the Cyrillic piece wins, Latin LE is second best.
    enc.setLogits(2, kTdtBlank, {0, 0, 0, 0, 0, 2, 4, 1}, 1);
    // Frame 5 (after LE or after CYR): the blocklisted THE wins over the blank and LE.
    enc.setLogits(5, LE, {0, 0, 0, 0, 3, 1, 0, 2}, 1);
    enc.setLogits(5, CYR, {0, 0, 0, 0, 3, 1, 0, 2}, 1);

    struct Case {
        std::optional<Language> language;
        std::vector<int> tokens;
    };
    const Case cases[] = {
        {std::nullopt, {CYR, THE}},
        {Language::english, {LE, THE}},
        {Language::french, {LE, LE}},
        {Language::russian, {CYR, THE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language ? static_cast<int>(*c.language) : -1);
        auto state = TdtDecoderState::make(2);
        auto hyp = decode(enc, 20, state, {.language = c.language});
        EXPECT_EQ(hyp.ySequence, c.tokens);
        if (c.language == Language::french) {
            // Softmax of the winner's logit over the top-K logits [3, 2, 1].
            float expected = std::exp(1.0f) / (std::exp(3.0f) + std::exp(2.0f) + std::exp(1.0f));
            EXPECT_NEAR(hyp.tokenConfidences.at(1), expected, 1e-6);
        }
        if (c.language == Language::english) {
            // Softmax of LE's logit over the top-K logits [4, 2, 1].
            float expected = std::exp(2.0f) / (std::exp(4.0f) + std::exp(2.0f) + std::exp(1.0f));
            EXPECT_NEAR(hyp.tokenConfidences.at(0), expected, 1e-6);
        }
    }
}

TEST_F(TdtDecoderTest, LanguageHintWithoutTopKOutputsDecodesUnfiltered) {
    ScriptedEncoder enc(options, 20);
    enc.setLogits(2, kTdtBlank, {0, 0, 0, 0, 0, 2, 4, 1}, 1);
    auto state = TdtDecoderState::make(2);
    auto hyp = decode(enc, 20, state, {.language = Language::english});
    EXPECT_EQ(hyp.ySequence, (std::vector<int>{CYR}));
}

TEST_F(TdtDecoderTest, DurationClassOutsideTheBinsEndsTheCall) {
    ScriptedEncoder enc(options, 20);
    enc.set(3, kTdtBlank, A, 4);
    auto state = TdtDecoderState::make(2);
    ASRConfig c = config();
    c.tdtConfig.durationBins = {0, 1, 2, 3};
    try {
        decode(enc, 20, state, {}, c);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Duration bin index out of range: 4");
    }
}

TEST_F(TdtDecoderTest, CancelledTaskStopsDecoding) {
    ScriptedEncoder enc(options, 20);
    auto state = TdtDecoderState::make(2);
    base::Task<void> task([&] {
        while (!base::isCancelled()) {}
        decode(enc, 20, state);
    });
    task.cancel();
    try {
        task.wait();
        FAIL();
    } catch (const base::CancellationError&) {}
}

}  // namespace
}  // namespace ossavin
