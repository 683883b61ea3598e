// Greedy decoding with the end-of-utterance token over the tiny
// end-of-utterance networks (streaming_fixture.h), fed with encoder frames
// written by hand: 'S' is a speech frame, 'Q' a silent one.

#include <gtest/gtest.h>

#include "ossavin/asr/streaming/eou/rnnt_decoder.h"
#include "streaming_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

// Builds a [1, 2, T] float array with one time step per character: channel 0 is the speech flag,
// channel 1 its complement. The joint network multiplies these flags by flags of the last token,
// so exactly one of the two must be 1 in each step. "SQ" gives 1, 0 in channel 0 and 0, 1 in
// channel 1; a character other than 'S' counts as silence.
mlrt::MultiArray frames(const std::string& pattern) {
    const auto t = static_cast<std::int64_t>(pattern.size());
    mlrt::MultiArray out({1, 2, t}, mlrt::MultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < t; ++i) {
        const bool speech = pattern[static_cast<std::size_t>(i)] == 'S';
        out.setValue(mlrt::Shape{0, 0, i}, speech ? 1.0 : 0.0);
        out.setValue(mlrt::Shape{0, 1, i}, speech ? 0.0 : 1.0);
    }
    return out;
}

class RnntDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::EouFixtureOptions options;
        // Must be set before the set is written: the fused folder is written only with this
        // option, and fused_ is loaded from it below.
        options.fused = true;
        testing::writeEouModelSet(dir_.path(), options);
        decoder_ = mlrt::Model::load(dir_.path() / "decoder.mlmodelc");
        joint_ = mlrt::Model::load(dir_.path() / "joint_decision.mlmodelc");
        fused_ = mlrt::Model::load(dir_.path() / "decoder_joint_decision_fused.mlmodelc");
    }
    mlrt::testing::TempDir dir_;
    std::shared_ptr<const mlrt::Model> decoder_, joint_, fused_;
};

TEST_F(RnntDecoderTest, DecodesWordsAndTheEndOfUtterance) {
    struct Case {
        std::string pattern;
        std::optional<std::int64_t> validOutLen;
        std::vector<std::int64_t> tokens;
        std::vector<std::int64_t> frames;
        bool eou;
    };
    // In "SQQ" frame 0 gives token 1 and frame 1 gives token 2; silence after token 2 then scores
    // as 1024, which sets the flag without being listed as a token. A valid length of 2 hides the
    // last frame of "QSQ", so its word never ends, while 5 is cut to the 3 frames there are.
    const std::vector<Case> cases{
        {"SQQ", std::nullopt, {1, 2}, {0, 1}, true},
        {"QSQ", 2, {1}, {1}, false},
        {"QSQ", std::nullopt, {1, 2}, {1, 2}, true},
        {"QSQ", 5, {1, 2}, {1, 2}, true},
        // Speech after the end-of-utterance token in the same window is
        // still decoded and withdraws it.
        {"SSQQS", std::nullopt, {1, 2, 1}, {0, 2, 4}, false},
        {"QQQ", std::nullopt, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        RnntDecoder decoder(decoder_, joint_);
        // The 99 does not shift tokenFrames, which count from the first frame of the window passed
        // in.
        auto result = decoder.decodeWithEOU(frames(c.pattern), 99, 0, c.validOutLen);
        EXPECT_EQ(result.tokenIds, c.tokens);
        EXPECT_EQ(result.tokenFrames, c.frames);
        EXPECT_EQ(result.eouDetected, c.eou);
        // The state moved once per emitted token.
        EXPECT_EQ(decoder.hState().value(0), static_cast<double>(c.tokens.size()));
        EXPECT_EQ(decoder.lastToken(), c.tokens.empty() ? RnntDecoder::blankId : c.tokens.back());
    }
}

TEST_F(RnntDecoderTest, StateCarriesOverCallsUntilReset) {
    RnntDecoder decoder(decoder_, joint_);
    EXPECT_EQ(decoder.decodeWithEOU(frames("QS")).tokenIds, (std::vector<std::int64_t>{1}));
    // Still inside the word: the next call ends it instead of starting one.
    EXPECT_EQ(decoder.decodeWithEOU(frames("SQ")).tokenIds, (std::vector<std::int64_t>{2}));
    // The same "SQ" that gave only 2 gives 1 and 2 after the reset, because the last token is
    // blank again and speech may start a word.
    decoder.resetState();
    EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
    EXPECT_EQ(decoder.hState().shape(), (mlrt::Shape{1, 1, 640}));
    EXPECT_EQ(decoder.hState().value(0), 0.0);
    EXPECT_EQ(decoder.decodeWithEOU(frames("SQ")).tokenIds, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(RnntDecoderTest, SkippedFramesAndTheFusedLayout) {
    RnntDecoder decoder(decoder_, joint_);
    auto none = decoder.decodeWithEOU(frames("SSS"), 0, 3);
    EXPECT_TRUE(none.tokenIds.empty());
    // Frame 1 is silence after blank and gives nothing. The token of frame 2 is reported as 2,
    // counted from the start of the window and not from the first frame decoded.
    EXPECT_EQ(decoder.decodeWithEOU(frames("SQS"), 0, 1).tokenFrames, (std::vector<std::int64_t>{2}));

    RnntDecoder fused(nullptr, nullptr, fused_);
    EXPECT_TRUE(fused.usesFusedModel());
    auto result = fused.decodeWithEOU(frames("SQQ"));
    // The fused network starts words with kEouUnmapped where the separate pair uses 1, so the
    // first id proves which network ran.
    EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{testing::kEouUnmapped, 2}));
    EXPECT_TRUE(result.eouDetected);
}

TEST_F(RnntDecoderTest, MissingOrMisshapenOutputsAreNamed) {
    auto wrongJoint = dir_.path() / "wrong_joint.mlmodelc";
    // Takes the same inputs as the real joint network, so the model loads and runs and only the
    // lookup of token_id fails.
    mlrt::testing::writeModelFolder(
        wrongJoint,
        mlrt::testing::program("tensor<fp32, [1, 2, 1]> encoder_step, tensor<fp32, [1, 2, 1]> decoder_step",
                               "tensor<fp32, [1, 2, 1]> other = add(x = encoder_step, y = decoder_step);\n", "other"));
    RnntDecoder decoder(decoder_, mlrt::Model::load(wrongJoint));
    try {
        decoder.decodeWithEOU(frames("S"));
        FAIL();
    } catch (const RnntDecoderError& e) {
        EXPECT_EQ(e.kind(), RnntDecoderError::Kind::missingOutput);
        EXPECT_STREQ(e.what(), "RNNT decoder missing expected output: token_id");
    }
    EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
    RnntDecoder good(decoder_, joint_);
    // Rank 2 instead of the [1, 2, T] that frames() builds.
    EXPECT_THROW(good.decodeWithEOU(mlrt::MultiArray({2, 3}, mlrt::MultiArrayDataType::Float32)), RnntDecoderError);
}

}  // namespace
}  // namespace ossavin
