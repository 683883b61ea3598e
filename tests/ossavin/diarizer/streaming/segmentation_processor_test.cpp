/*
 * Checks how raw segmentation scores become a 0 or 1 flag per speaker and frame. One test runs a
 * scripted model on a known track through getSegments. Two others call the static steps
 * powersetConversion and processSegments directly on hand-made scores, so they need no model. The
 * last test returns to whole models, one without the expected output and one with the wrong number
 * of classes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "ossavin/diarizer/diarizer_error.h"
#include "ossavin/diarizer/streaming/segmentation_processor.h"
#include "support/diarizer_models/scripted_diarizer_models.h"
#include "support/mlrt/model_folder.h"
#include "tones.h"

namespace ossavin {
namespace {

using namespace ossavin::testing;
using ::testing::HasSubstr;

std::vector<float> column(const BinarizedSegments& s, int speaker) {
    std::vector<float> out;
    for (const auto& frame : s.at(0)) out.push_back(frame.at(static_cast<std::size_t>(speaker)));
    return out;
}

// A low tone, silence and a high tone (4.8 s of 10) give speaker 0, nothing
// and speaker 1 over the frames they cover; the padded rest is silence.
TEST(SegmentationProcessor, BinarisesTheScriptedModelsOutput) {
    mlrt::testing::TempDir dir;
    const auto model = mlrt::Model::load(writeScriptedSegmentationModel(dir.path() / "s.mlmodelc"));
    const auto audio = toneTrack({{2.0, lowVoice}, {1.0, 0}, {1.8, highVoice}});
    const auto result = SegmentationProcessor().getSegments(audio, *model, 160000);
    ASSERT_EQ(result.segments.size(), 1u);
    // Asserted because the frame checks below index up to 588 without a bounds check.
    ASSERT_EQ(result.segments[0].size(), 589u);
    ASSERT_TRUE(result.featureProvider);
    // With flags of 0 or 1, s0 + 2 * s1 tells the cases apart in one number: 1 is speaker 0 alone,
    // 2 is speaker 1 alone and 3 is both.
    const auto s0 = column(result.segments, 0), s1 = column(result.segments, 1), s2 = column(result.segments, 2);
    // Frames of 270 samples: 0..117 low, 119..176 silence, 178..283 high, then padding.
    for (int f : {0, 50, 114}) EXPECT_EQ(s0[f] + 2 * s1[f], 1) << f;
    // Frames next to a change of sound are left out: the tone stops at sample 32000, and 32000 /
    // 270 = 118.5, so frame 118 holds both tone and silence.
    for (int f : {119, 150, 174}) EXPECT_EQ(s0[f] + s1[f], 0) << f;
    for (int f : {178, 230, 283}) EXPECT_EQ(s0[f] + 2 * s1[f], 2) << f;
    for (int f : {286, 588}) EXPECT_EQ(s0[f] + s1[f], 0) << f;
    EXPECT_EQ(std::count(s2.begin(), s2.end(), 1.0f), 0);
}

// Each frame's best class wins, the lower class on equal scores.
TEST(SegmentationProcessor, PowersetClassesExpandToSpeakerFlags) {
    const std::vector<std::vector<std::vector<float>>> scores{{
        {1, 0, 0, 0, 0, 0, 0},
        {0, 3, 0, 0, 3, 0, 0},  // tie of classes 1 and 4: only speaker 0
        {0, 0, 0, 0, 0, 0, 5},
        {0, 0, 0, 0, 0, 2, 1},
        {0, 0, 0, 9, 0, 0, 0},
    }};
    // Class 0 is nobody, 1 is speaker 0 and 3 is speaker 2; classes 5 and 6 are pairs, speakers 0
    // and 2 and speakers 1 and 2.
    const BinarizedSegments expected{{{0, 0, 0}, {1, 0, 0}, {0, 1, 1}, {1, 0, 1}, {0, 0, 1}}};
    EXPECT_EQ(SegmentationProcessor::powersetConversion(scores), expected);
}

// Outputs that cannot be read as [batch, frames, 7] scores are refused
// before anything is read from them.
TEST(SegmentationProcessor, RefusesMalformedOutputs) {
    struct Case {
        const char* name;
        mlrt::MultiArray array;
        const char* message;
    };
    mlrt::MultiArray withNaN({1, 4, 7}, mlrt::MultiArrayDataType::Float32);
    // Index 10 is class 3 of frame 1 (1 * 7 + 3), hence the frame named in the expected message.
    withNaN.setValue(10, NAN);
    // Each array has one defect and is otherwise well formed, so the message shows which check
    // refused it.
    const Case cases[] = {
        {"rank 2", mlrt::MultiArray({589, 7}, mlrt::MultiArrayDataType::Float32), "rank 2"},
        {"five classes", mlrt::MultiArray({1, 589, 5}, mlrt::MultiArrayDataType::Float32), "5 classes"},
        {"eight classes", mlrt::MultiArray({1, 589, 8}, mlrt::MultiArrayDataType::Float32), "8 classes"},
        {"no window", mlrt::MultiArray({0, 589, 7}, mlrt::MultiArrayDataType::Float32), "no window"},
        {"no frame", mlrt::MultiArray({1, 0, 7}, mlrt::MultiArrayDataType::Float32), "0 frames"},
        {"half floats", mlrt::MultiArray({1, 4, 7}, mlrt::MultiArrayDataType::Float16), "32-bit floats"},
        {"not a number", withNaN, "not a finite number at frame 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            SegmentationProcessor::processSegments(c.array);
            ADD_FAILURE() << "expected an error";
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(SegmentationProcessor, AModelWithoutSegmentsOutputOrWithOtherClassesFails) {
    mlrt::testing::TempDir dir;
    // Seven classes but no output called segments, then the right output with four classes: each
    // model fails for its own reason.
    const auto unnamed = mlrt::Model::load(writeScriptedSegmentationModel(dir.path() / "u.mlmodelc", {0, 7, false}));
    const auto four = mlrt::Model::load(writeScriptedSegmentationModel(dir.path() / "f.mlmodelc", {0, 4, true}));
    const auto audio = toneTrack({{1.0, lowVoice}});
    try {
        SegmentationProcessor().getSegments(audio, *unnamed, 160000);
        ADD_FAILURE();
    } catch (const DiarizerError& e) {
        EXPECT_STREQ(e.what(), "Processing failed: Missing segments output from segmentation model");
    }
    EXPECT_THROW(SegmentationProcessor().getSegments(audio, *four, 160000), DiarizerError);
}

}  // namespace
}  // namespace ossavin
