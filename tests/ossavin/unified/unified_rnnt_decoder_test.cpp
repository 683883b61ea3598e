/*
 * Runs the decoder over hand-made encoder frames and checks which tokens come out, at which global
 * frame and with what probability. The fixture writes a small decoder and joint model to a
 * temporary folder, and tests swap either one for a program of their own to force a failure or an
 * endless answer. Each decoder object carries a history, made of the last token and the h and c
 * states, from one decode call to the next until reset. Several tests therefore depend on the
 * order of their calls.
 */
#include "ossavin/unified/unified_rnnt_decoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../shared/test_support.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/download/model_names.h"
#include "support/mlrt/model_folder.h"
#include "unified_fixture.h"

namespace ossavin {
namespace {

using testing::kUnmappedId;
using testing::kWordEndId;
using testing::kWordStartId;
namespace U = ModelNames::ParakeetUnified;

// The fixture's encoder channels per frame: onset, offset, speech, valid.
mlrt::MultiArray encoderFrames(std::int64_t frames, const std::vector<std::int64_t>& onsets,
                               const std::vector<std::int64_t>& offsets) {
    // The layout is [1, channel, frame], so an onset at frame 72 is element {0, 0, 72}. Only the
    // onset and offset rows are written here.
    mlrt::MultiArray out({1, 4, frames}, mlrt::MultiArrayDataType::Float32);
    for (auto t : onsets) out.setValue(mlrt::Shape{0, 0, t}, 1.0);
    for (auto t : offsets) out.setValue(mlrt::Shape{0, 1, t}, 1.0);
    return out;
}

class UnifiedRnntDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The set has to be on disk before the two loads below, which read from the same folder.
        testing::writeUnifiedModelSet(dir_.path(), {{}, false});
        decoderModel_ = mlrt::Model::load(dir_.path() / U::decoderFile);
        jointModel_ = mlrt::Model::load(dir_.path() / U::jointDecisionFile);
    }
    // A null argument selects the fixture's own model, so a test names just the network it
    // replaces. config_ is read at the time of the call, so changes to it must come before make().
    UnifiedRnntDecoder make(std::shared_ptr<const mlrt::Model> joint = nullptr,
                            std::shared_ptr<const mlrt::Model> decoder = nullptr) {
        return UnifiedRnntDecoder(decoder ? decoder : decoderModel_, joint ? joint : jointModel_, config_);
    }
    // Each program gets its own folder under dir_. A name must differ from the fixture's model
    // folders and from other programs in the same test, or it would overwrite them.
    std::shared_ptr<const mlrt::Model> writeProgram(const std::string& name, const std::string& params,
                                                    const std::string& body, const std::string& outputs) {
        auto folder = dir_.path() / name;
        mlrt::testing::writeModelFolder(folder, mlrt::testing::program(params, body, outputs));
        return mlrt::Model::load(folder);
    }
    static std::vector<std::int64_t> tokens(const std::vector<UnifiedRnntDecoder::Emission>& emissions) {
        std::vector<std::int64_t> out;
        for (const auto& e : emissions) out.push_back(e.token);
        return out;
    }
    // Exact comparison is intended: an untouched state must match value for value, with no
    // tolerance.
    static bool sameValues(const mlrt::MultiArray& a, const mlrt::MultiArray& b) {
        return mlrt::testing::values(a) == mlrt::testing::values(b);
    }

    // Declared before the models so that it is destroyed after them; the folder outlives the
    // models loaded from it.
    testing::TempDir dir_;
    UnifiedConfig config_ = UnifiedConfig::standard(70, 13, 13);
    std::shared_ptr<const mlrt::Model> decoderModel_;
    std::shared_ptr<const mlrt::Model> jointModel_;
};

TEST_F(UnifiedRnntDecoderTest, EmitsWithGlobalFramesAndKeepsOneHistoryAcrossCalls) {
    auto decoder = make();
    // One word: its start at frame 72 and its end at frame 90, split between the two decode calls
    // below.
    auto encoded = encoderFrames(96, {72}, {90});
    // Frames 70..76 of a window whose first frame is global frame 70.
    auto first = decoder.decode(encoded, 70, 77, 70);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].token, kWordStartId);
    // The last argument is added to the local frame: 72 + 70 = 142.
    EXPECT_EQ(first[0].frame, 142);
    // The probability is a softmax over the scores 10, 5, 0 and 0: about 22026 / 22177 = 0.993.
    EXPECT_NEAR(first[0].prob, std::exp(10.0f) / (std::exp(10.0f) + std::exp(5.0f) + 2.0f), 1e-4);
    EXPECT_EQ(decoder.lastToken(), kWordStartId);
    // The word end is only chosen after a word start: the second call
    // continues the first one's history.
    auto second = decoder.decode(encoded, 77, 96, 70);
    EXPECT_EQ(tokens(second), std::vector<std::int64_t>{kWordEndId});
    // 90 + 70 = 160. The offset stays 70 although the range now begins at 77, because it belongs
    // to the window's frame 0 and not to the start of the range.
    EXPECT_EQ(second[0].frame, 160);

    decoder.reset();
    // With no token emitted yet, lastToken() reports 1024.
    EXPECT_EQ(decoder.lastToken(), 1024);
    EXPECT_TRUE(decoder.decode(encoded, 77, 96, 70).empty());  // fresh history: no word to end
}

TEST_F(UnifiedRnntDecoderTest, EmptyAndBlankRangesLeaveTheHistory) {
    auto decoder = make();
    auto encoded = encoderFrames(20, {2}, {});
    // The range is half open, so frames 0 to 4 are decoded and the onset at 2 gives one token.
    ASSERT_EQ(decoder.decode(encoded, 0, 5, 0).size(), 1u);
    // The states are taken after an emission, so the comparison below is against a history that
    // has already left its starting point.
    const auto h = decoder.hState();
    const auto c = decoder.cState();
    EXPECT_TRUE(decoder.decode(encoded, 5, 5, 0).empty());
    EXPECT_TRUE(decoder.decode(encoded, 5, 20, 0).empty());  // blank everywhere
    EXPECT_EQ(decoder.lastToken(), kWordStartId);
    EXPECT_TRUE(sameValues(decoder.hState(), h));
    EXPECT_TRUE(sameValues(decoder.cState(), c));
    // The stored state is the prediction network's input for the last token,
    // which a real LSTM moved away from zero.
    bool moved = false;
    // One value other than zero is enough. Without this check, two states that were both still
    // zero would pass the comparisons above.
    for (double v : mlrt::testing::values(h)) moved |= v != 0.0;
    EXPECT_TRUE(moved);
}

TEST_F(UnifiedRnntDecoderTest, AFrameEndsAfterMaxSymbols) {
    // A joint network that never answers blank.
    auto always =
        writeProgram("always.mlmodelc", "tensor<fp32, [1, 4, 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step",
                     "tensor<int32, [1, 1, 1]> token_id = const()[name = string(\"t\"), val = "
                     "tensor<int32, [1, 1, 1]>([[[7]]])];\n",
                     "token_id");
    auto decoder = make(always);
    auto emissions = decoder.decode(encoderFrames(3, {}, {}), 0, 2, 5);
    // Two frames are decoded, 0 and 1, and each stops after 10 symbols, giving 2 × 10 = 20.
    // Without that limit the loop would not end, as this joint network answers 7 for whatever it
    // is given.
    ASSERT_EQ(emissions.size(), 20u);
    for (std::size_t i = 0; i < emissions.size(); ++i) {
        // Emissions 0 to 9 belong to local frame 0 and 10 to 19 to local frame 1; the offset of 5
        // makes them 5 and 6.
        EXPECT_EQ(emissions[i].frame, i < 10 ? 5 : 6);
        EXPECT_EQ(emissions[i].prob, 0.0f);  // no token_prob output
    }
}

TEST_F(UnifiedRnntDecoderTest, MissingOutputsFailAndKeepTheHistory) {
    auto decoder = make();
    auto encoded = encoderFrames(4, {1}, {});
    ASSERT_EQ(decoder.decode(encoded, 0, 2, 0).size(), 1u);
    const auto h = decoder.hState();

    // A loadable joint network whose one output is called token, so the fault shows only when the
    // decoder looks for token_id.
    auto noTokenId = writeProgram("no_token.mlmodelc",
                                  "tensor<fp32, [1, 4, 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step",
                                  "tensor<fp32, [1, 4, 1]> token = identity(x = encoder_step);\n", "token");
    // Shares decoderModel_ with the working decoder above. The checks at the end show that a
    // failure here does not reach the other object's history.
    auto broken = UnifiedRnntDecoder(decoderModel_, noTokenId, config_);
    try {
        broken.decode(encoded, 0, 1, 0);
        // ADD_FAILURE records the failure and carries on, so the remaining checks still run.
        ADD_FAILURE() << "decoded without token_id";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: Unified joint decision missing token_id");
    }

    // Takes c_in like the real network but returns only decoder and h_out, which leaves the cell
    // state without a successor.
    auto noState = writeProgram(
        "no_state.mlmodelc",
        "tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, [2, 1, 640]> h_in, "
        "tensor<fp32, [2, 1, 640]> c_in",
        "tensor<fp32, [2, 1, 640]> decoder = identity(x = h_in);\ntensor<fp32, [2, 1, 640]> h_out = identity(x = "
        "h_in);\n",
        "decoder, h_out");
    auto noStateDecoder = UnifiedRnntDecoder(noState, jointModel_, config_);
    try {
        noStateDecoder.decode(encoded, 0, 0, 0);  // the first decoder run happens even for an empty range
        ADD_FAILURE() << "decoded without c_out";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: Unified decoder failed");
    }
    // The failed run left no trace: the last token is still the starting value.
    EXPECT_EQ(noStateDecoder.lastToken(), 1024);
    EXPECT_EQ(decoder.lastToken(), kWordStartId);
    EXPECT_TRUE(sameValues(decoder.hState(), h));
}

TEST_F(UnifiedRnntDecoderTest, RejectsABlankOutsideThirtyTwoBits) {
    // 2^33 is 8589934592, beyond the 32-bit maximum of 2147483647. It is set before make() because
    // the constructor is what must refuse it.
    config_.blankIdx = std::int64_t{1} << 33;
    EXPECT_THROW(make(), std::invalid_argument);
}

}  // namespace
}  // namespace ossavin
