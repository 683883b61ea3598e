/*
 * Pins the arithmetic around the streaming recogniser without loading a model. A configuration
 * fixes the window length, the windower turns a growing sample count into windows and decides
 * which frames of each are new, the mel extractor turns a window into normalised features, and the
 * feature providers hand arrays out under the models' input names. The windower is stateful: a
 * call to nextWindow or commit can change what the next one returns, so the order of the calls is
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ossavin/download/model_names.h"
#include "ossavin/unified/unified_config.h"
#include "ossavin/unified/unified_feature_providers.h"
#include "ossavin/unified/unified_mel_extractor.h"
#include "ossavin/unified/unified_streaming_windower.h"

namespace ossavin {
namespace {

TEST(UnifiedConfigTest, DerivedValuesOfEveryGeometry) {
    struct Case {
        std::int64_t left, chunk, right;
        std::string suffix;
        std::int64_t latencyMs, windowSamples, melFrames;
    };
    // A frame is 1280 samples, or 80 ms at 16 kHz. For 70 / 7 / 1 the window is 78 × 1280 = 99840
    // samples and the latency (7 + 1) × 80 = 640 ms; the left context adds nothing to the latency.
    const std::vector<Case> cases = {
        {70, 13, 13, "70_13_13", 2080, 122880, 769},
        {70, 7, 7, "70_7_7", 1120, 107520, 673},
        {70, 7, 1, "70_7_1", 640, 99840, 625},
        {70, 2, 2, "70_2_2", 320, 94720, 593},
    };
    for (const auto& c : cases) {
        auto config = UnifiedConfig::standard(c.left, c.chunk, c.right);
        EXPECT_EQ(config.contextSuffix(), c.suffix);
        EXPECT_EQ(config.latencyMs(), c.latencyMs) << c.suffix;
        EXPECT_EQ(config.windowSamples(), c.windowSamples) << c.suffix;
        EXPECT_EQ(config.windowSamples() / 160 + 1, c.melFrames) << c.suffix;
        EXPECT_EQ(config.chunkSamples(), c.chunk * 1280);
        EXPECT_EQ(config.rightSamples(), c.right * 1280);
        EXPECT_NO_THROW(config.validate());
    }
    // The remainder of the latency division is dropped: 2 × 1000 × 1000 / 22050 = 90.7.
    UnifiedConfig odd{0, 1, 1, 22050, 1000, 128, 2, 640, 1024, 10};
    EXPECT_EQ(odd.latencyMs(), 90);
}

TEST(UnifiedConfigTest, RecordsNoModelSetCouldHaveAreRejected) {
    auto base = UnifiedConfig::standard(70, 13, 13);
    // Each copy of a valid record gets one bad field, so a missing check in validate shows up as
    // the one record that does not throw.
    std::vector<UnifiedConfig> bad(8, base);
    bad[0].sampleRate = 0;
    bad[1].chunkFrames = 0;
    bad[2].leftFrames = -1;
    bad[3].frameSamples = 0;
    bad[4].blankIdx = std::int64_t{1} << 40;
    bad[5].decoderHidden = 0;
    bad[6].maxSymbolsPerFrame = 0;
    bad[7].leftFrames = INT64_MAX / 2;  // products would overflow
    for (const auto& config : bad) EXPECT_THROW(config.validate(), std::invalid_argument);
}

TEST(UnifiedConfigTest, PrecisionsAndFileNames) {
    EXPECT_EQ(allUnifiedEncoderPrecisions(),
              (std::vector<UnifiedEncoderPrecision>{UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}));
    EXPECT_EQ(unifiedEncoderPrecisionFromString("int8"), UnifiedEncoderPrecision::int8);
    EXPECT_EQ(unifiedEncoderPrecisionFromString("fp16"), UnifiedEncoderPrecision::fp16);
    // Matching is exact: other letter case and the empty string give nullopt rather than a
    // default.
    EXPECT_EQ(unifiedEncoderPrecisionFromString("INT8"), std::nullopt);
    EXPECT_EQ(unifiedEncoderPrecisionFromString(""), std::nullopt);
    namespace U = ModelNames::ParakeetUnified;
    EXPECT_EQ(U::streamingEncoderFile(UnifiedEncoderPrecision::fp16, UnifiedConfig::standard(70, 2, 2).contextSuffix()),
              "parakeet_unified_encoder_streaming_70_2_2.mlmodelc");
    EXPECT_EQ(
        U::streamingEncoderFile(UnifiedEncoderPrecision::int8, UnifiedConfig::standard(70, 13, 13).contextSuffix()),
        "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc");
}

using Plan = UnifiedStreamingWindower::WindowPlan;

UnifiedStreamingWindower windower1313() { return UnifiedStreamingWindower{UnifiedConfig::standard(70, 13, 13)}; }

TEST(UnifiedStreamingWindowerTest, RegularWindowsEndOneChunkApart) {
    auto w = windower1313();
    // A plan holds the start and end sample, the start frame and the look-ahead frames to hold
    // back. The first window waits for chunk plus look-ahead, 26 × 1280 = 33280 samples, so 33279
    // is one short; each later one ends 13 × 1280 = 16640 further on.
    EXPECT_EQ(w.nextWindow(33279, false), std::nullopt);
    EXPECT_EQ(w.nextWindow(33279, false), std::nullopt);  // repeated: still nothing, nothing changed
    EXPECT_EQ(w.consumedSamples, 0);
    EXPECT_EQ(w.nextWindow(33280, false), (Plan{0, 33280, 0, 13}));
    EXPECT_EQ(w.nextWindow(49919, false), std::nullopt);
    EXPECT_EQ(w.nextWindow(49920, false), (Plan{0, 49920, 0, 13}));
    for (std::int64_t end : {66560, 83200, 99840, 116480}) EXPECT_EQ(w.nextWindow(end, false), (Plan{0, end, 0, 13}));
    // The first window that starts after sample 0.
    EXPECT_EQ(w.nextWindow(200000, false), (Plan{10240, 133120, 8, 13}));
}

TEST(UnifiedStreamingWindowerTest, FinalWindows) {
    {
        auto w = windower1313();  // empty stream: never a window
        EXPECT_EQ(w.nextWindow(0, true), std::nullopt);
        EXPECT_FALSE(w.finalFlushEmitted);
    }
    {
        auto w = windower1313();  // shorter than the first window
        EXPECT_EQ(w.nextWindow(16000, true), (Plan{0, 16000, 0, 0}));
        EXPECT_EQ(w.nextWindow(16000, true), std::nullopt);
        // Once the final window is out the stream is over, even if more samples are reported.
        EXPECT_EQ(w.nextWindow(99999, false), std::nullopt);
    }
    {
        auto w = windower1313();  // the last regular window ended at the last sample
        ASSERT_TRUE(w.nextWindow(33280, false));
        // The same samples come back with nothing held back. Without this repeat the 13 look-ahead
        // frames of the last regular window would never be committed.
        EXPECT_EQ(w.nextWindow(33280, true), (Plan{0, 33280, 0, 0}));
    }
    {
        auto w = windower1313();  // several windows waiting: regular ones, then the final one
        EXPECT_EQ(w.nextWindow(150000, true), (Plan{0, 33280, 0, 13}));
        for (std::int64_t end : {49920, 66560, 83200, 99840, 116480})
            EXPECT_EQ(w.nextWindow(150000, true), (Plan{0, end, 0, 13}));
        EXPECT_EQ(w.nextWindow(150000, true), (Plan{10240, 133120, 8, 13}));
        // The next regular end, 149760, still fits; the one after, 166400, does not, so the final
        // window follows.
        EXPECT_EQ(w.nextWindow(150000, true), (Plan{26880, 149760, 21, 13}));
        // 150000 − 122880 = 27120, raised to the next frame boundary.
        EXPECT_EQ(w.nextWindow(150000, true), (Plan{28160, 150000, 22, 0}));
        EXPECT_EQ(w.nextWindow(150000, true), std::nullopt);
    }
}

TEST(UnifiedStreamingWindowerTest, CommittedFramesFollowTheDecodedCount) {
    using Range = UnifiedStreamingWindower::CommitRange;
    auto w = windower1313();
    // First window: frames 0..13 of 26 valid ones; the look-ahead is held back.
    EXPECT_EQ(w.commit(Plan{0, 33280, 0, 13}, 26), (Range{0, 13, false}));
    EXPECT_EQ(w.decodedFrames, 13);
    EXPECT_EQ(w.commit(Plan{0, 49920, 0, 13}, 39), (Range{13, 26, false}));
    // A full window starting at frame 8 commits its local frames 70..83.
    w.decodedFrames = 78;
    // 78 − 8 = 70 and 96 − 13 = 83; the new count is 8 + 83 = 91.
    EXPECT_EQ(w.commit(Plan{10240, 133120, 8, 13}, 96), (Range{70, 83, false}));
    EXPECT_EQ(w.decodedFrames, 91);
    // The final window commits the held-back look-ahead too.
    EXPECT_EQ(w.commit(Plan{10240, 133120, 8, 0}, 96), (Range{83, 96, false}));
    // Nothing new: no range, nothing counted.
    EXPECT_EQ(w.commit(Plan{10240, 133120, 8, 0}, 96), std::nullopt);
    EXPECT_EQ(w.decodedFrames, 104);
    // Earlier windows failed and frame 40 lies before this window's start
    // (frame 60): decoding resumes at the window's first frame.
    w.decodedFrames = 40;
    // 40 − 60 is negative, so the range starts at 0 and the third field reports the gap; frames 40
    // to 59 are left undecoded. The count jumps to 60 + 83 = 143.
    EXPECT_EQ(w.commit(Plan{76800, 199680, 60, 13}, 96), (Range{0, 83, true}));
    EXPECT_EQ(w.decodedFrames, 143);
}

TEST(UnifiedFeatureProvidersTest, AnswerExactlyTheirOwnNames) {
    auto a = [](double v) {
        mlrt::MultiArray array({1}, mlrt::MultiArrayDataType::Float32);
        array.setValue(0, v);
        return array;
    };
    UnifiedEncoderFeatureProvider encoder(a(1), a(2));
    EXPECT_EQ(encoder.featureValue("mel")->multiArrayValue().value(0), 1);
    EXPECT_EQ(encoder.featureValue("mel_length")->multiArrayValue().value(0), 2);
    UnifiedDecoderFeatureProvider decoder(a(1), a(2), a(3), a(4));
    EXPECT_EQ(decoder.featureValue("h_in")->multiArrayValue().value(0), 1);
    EXPECT_EQ(decoder.featureValue("c_in")->multiArrayValue().value(0), 2);
    EXPECT_EQ(decoder.featureValue("targets")->multiArrayValue().value(0), 3);
    EXPECT_EQ(decoder.featureValue("target_length")->multiArrayValue().value(0), 4);
    UnifiedJointDecisionFeatureProvider joint(a(1), a(2));
    EXPECT_EQ(joint.featureValue("encoder_step")->multiArrayValue().value(0), 1);
    EXPECT_EQ(joint.featureValue("decoder_step")->multiArrayValue().value(0), 2);
    // Names of the same length or first letter are not guessed.
    for (const char* name : {"mel", "abc", "", "x"}) EXPECT_FALSE(joint.featureValue(name)) << name;
    for (const char* name : {"abc", "mel_lengths", ""}) EXPECT_FALSE(encoder.featureValue(name)) << name;
    for (const char* name : {"targetz", "hxxx", "cxxx", "h_out"}) EXPECT_FALSE(decoder.featureValue(name)) << name;
    EXPECT_EQ(decoder.featureNames(), (std::set<std::string>{"targets", "target_length", "h_in", "c_in"}));
}

class UnifiedMelExtractorTest : public ::testing::Test {
protected:
    // 70 / 2 / 2: 94720 samples, 593 mel frames.
    UnifiedMelExtractor extractor = UnifiedMelExtractor::make(128, 94720);
    std::vector<float> window = std::vector<float>(94720, 0.0f);

    // Fills only the first count samples; the rest of window stays zero. i has to be 64-bit, as i
    // * i reaches about 9 × 10^9 for a full window.
    void fillTone(std::int64_t count) {
        for (std::int64_t i = 0; i < count; ++i)
            window[static_cast<std::size_t>(i)] = 0.3f * std::sin(0.07f * static_cast<float>(i)) +
                                                  0.1f * std::sin(0.0031f * static_cast<float>(i * i % 9973));
    }
    static float at(const mlrt::MultiArray& mel, std::int64_t bin, std::int64_t frame) {
        return static_cast<float>(mel.value(std::vector<std::int64_t>{0, bin, frame}));
    }
};

TEST_F(UnifiedMelExtractorTest, FullWindowNormalisesAllButTheCentrePaddingFrame) {
    fillTone(94720);
    auto f = extractor.features(window, 94720);
    EXPECT_EQ(f.mel.shape(), (mlrt::Shape{1, 128, 593}));
    EXPECT_EQ(f.length.dataType(), mlrt::MultiArrayDataType::Int32);
    // 94720 / 160 = 592 frames count as valid, one fewer than the 593 in the array.
    EXPECT_EQ(f.length.value(0), 592);
    for (std::int64_t bin : {0, 40, 127}) {
        double sum = 0, squares = 0;
        for (std::int64_t j = 0; j < 592; ++j) sum += at(f.mel, bin, j);
        for (std::int64_t j = 0; j < 592; ++j) squares += std::pow(at(f.mel, bin, j) - sum / 592, 2);
        EXPECT_NEAR(sum / 592, 0.0, 1e-3) << bin;
        EXPECT_NEAR(std::sqrt(squares / 591), 1.0, 1e-3) << bin;  // sample deviation 1
        EXPECT_EQ(at(f.mel, bin, 592), 0.0f);
    }
}

TEST_F(UnifiedMelExtractorTest, FramesPastTheValidOnesAreZero) {
    fillTone(16000);
    auto f = extractor.features(window, 16000);
    EXPECT_EQ(f.length.value(0), 100);
    // Guards against an extractor that returns only zeros, which would pass the check below.
    bool anyNonZero = false;
    for (std::int64_t j = 0; j < 100; ++j) anyNonZero |= at(f.mel, 5, j) != 0.0f;
    EXPECT_TRUE(anyNonZero);
    // The zeros padding the window have finite log-mel values; they are cleared.
    for (std::int64_t j = 100; j < 593; ++j) ASSERT_EQ(at(f.mel, 5, j), 0.0f) << j;
}

TEST_F(UnifiedMelExtractorTest, TooFewValidFrames) {
    fillTone(200);
    // 200 / 160 gives one valid frame and 159 / 160 none. With one frame the sample variance would
    // divide by zero; the output must be zeros, and a NaN would fail the comparison below too.
    auto one = extractor.features(window, 200);  // exactly one valid frame: variance 0
    EXPECT_EQ(one.length.value(0), 1);
    auto none = extractor.features(window, 159);
    EXPECT_EQ(none.length.value(0), 0);
    for (std::int64_t i = 0; i < one.mel.count(); ++i) {
        ASSERT_EQ(one.mel.value(i), 0.0) << i;
        ASSERT_EQ(none.mel.value(i), 0.0) << i;
    }
    // A buffer of 100 samples is refused even though the valid count matches it: the extractor was
    // made for 94720.
    EXPECT_THROW(extractor.features(std::vector<float>(100), 100), std::invalid_argument);
}

TEST(UnifiedMelNormalisationTest, SampleDeviationPlusEpsilonPerBin) {
    // Two bins, four frames (frame-major), three valid.
    std::vector<float> flat = {1, 10, 2, 10, 3, 40, 9, 9};
    // The value of a bin in a frame sits at flat[2 × frame + bin], so bin 0 is 1, 2, 3, 9 and bin
    // 1 is 10, 10, 40, 9. The last frame is not valid and must not enter the mean.
    UnifiedMelExtractor::normalizePerFeature(flat, 2, 4, 3);
    const float scale0 = 1.0f + 0.00001f;  // values 1, 2, 3: mean 2, sample deviation 1
    EXPECT_FLOAT_EQ(flat[0], -1.0f / scale0);
    EXPECT_FLOAT_EQ(flat[2], 0.0f);
    EXPECT_FLOAT_EQ(flat[4], 1.0f / scale0);
    const float scale1 = std::sqrt(300.0f) + 0.00001f;  // 10, 10, 40: mean 20, squares 100+100+400
    EXPECT_FLOAT_EQ(flat[1], -10.0f / scale1);
    EXPECT_FLOAT_EQ(flat[5], 20.0f / scale1);
    // The frame past the valid three is cleared, not scaled: its 9s become 0.
    EXPECT_EQ(flat[6], 0.0f);
    EXPECT_EQ(flat[7], 0.0f);
}

}  // namespace
}  // namespace ossavin
