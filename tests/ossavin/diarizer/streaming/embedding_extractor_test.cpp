#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ossavin/diarizer/diarizer_error.h"
#include "ossavin/diarizer/streaming/embedding_extractor.h"
#include "support/diarizer_models/scripted_diarizer_models.h"
#include "support/mlrt/model_folder.h"
#include "tones.h"

namespace ossavin {
namespace {

using namespace ossavin::testing;
using ::testing::HasSubstr;

struct ExtractorFixture : ::testing::Test {
    mlrt::testing::TempDir dir;
    EmbeddingExtractor extractor{mlrt::Model::load(writeScriptedEmbeddingModel(dir.path() / "e.mlmodelc"))};
    std::vector<float> ones = std::vector<float>(589, 1.0f);
};

// The model's shapes are read from the model; a low and a high voice point
// along different axes; a mask below the activity threshold skips the model.
TEST_F(ExtractorFixture, EmbedsEachMaskOfTheChunk) {
    EXPECT_EQ(extractor.windowSamples(), 160000);
    EXPECT_EQ(extractor.frameCount(), 589);
    EXPECT_EQ(extractor.batchRows(), 3);
    EXPECT_TRUE(extractor.getEmbeddings({}, {}, 10).empty());

    const auto audio = toneTrack({{5.0, lowVoice}, {5.0, highVoice}});
    std::vector<float> first(589, 0.0f), second(589, 0.0f), sparse(589, 0.0f);
    std::fill(first.begin(), first.begin() + 250, 1.0f);
    std::fill(second.begin() + 320, second.end(), 1.0f);
    std::fill(sparse.begin(), sparse.begin() + 9, 1.0f);
    sparse[300] = 0.5f;  // 9.5 frames in all
    const auto e = extractor.getEmbeddings(audio, {first, second, sparse}, 10.0f);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_NEAR(e[0][0], 10, 0.1);
    EXPECT_NEAR(e[0][1], 0, 0.1);
    EXPECT_NEAR(e[1][0], 0, 0.1);
    EXPECT_NEAR(e[1][1], 10, 0.1);
    EXPECT_EQ(e[2], std::vector<float>(256, 0.0f));
    EXPECT_TRUE(AudioValidation::validateEmbedding(e[0]));
    EXPECT_FALSE(AudioValidation::validateEmbedding(e[2]));
}

// Audio longer than the window fills row 0 only: nothing reaches rows 1
// and 2 (value 2 of the scripted embedding reports their energy).
TEST_F(ExtractorFixture, AudioNeverSpillsIntoTheUnusedRows) {
    const auto audio = toneTrack({{12.5, lowVoice}});
    const auto e = extractor.getEmbeddings(audio, {ones}, 10.0f);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0][2], 0.0f);
    EXPECT_NEAR(e[0][0], 10, 0.1);
}

// Short audio is repeated over the window together with the frames of the
// mask it covers: a low voice of 2.5 s whose mask covers only its own
// frames still reads as the low voice, as a mask of ones does.
TEST_F(ExtractorFixture, ShortAudioAndItsMaskAreRepeated) {
    const auto audio = toneTrack({{2.5, lowVoice}});
    std::vector<float> own(589, 0.0f);
    std::fill(own.begin(), own.begin() + 147, 1.0f);  // (589 × 40000 + 80000) / 160000 = 147
    const auto e = extractor.getEmbeddings(audio, {own, ones}, 10.0f);
    EXPECT_NEAR(e[0][0], 10, 0.1);
    EXPECT_NEAR(e[1][0], 10, 0.1);
    EXPECT_EQ(e[0][2], 0.0f);
}

TEST_F(ExtractorFixture, RefusesMasksOfAnotherLengthBeforeRunning) {
    const auto audio = toneTrack({{1.0, lowVoice}});
    for (std::size_t length : {588u, 590u, 0u}) {
        SCOPED_TRACE(length);
        try {
            extractor.getEmbeddings(audio, {ones, std::vector<float>(length, 1.0f)}, 0.0f);
            ADD_FAILURE();
        } catch (const DiarizerError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Speaker mask 1 holds " + std::to_string(length) + " frames"));
        }
    }
}

TEST(EmbeddingExtractor, RefusesOutputsTooShortForTheirRows) {
    mlrt::testing::TempDir dir;
    EmbeddingExtractor shortOutput(mlrt::Model::load(writeScriptedEmbeddingModel(dir.path() / "s.mlmodelc", {0, 128})));
    try {
        shortOutput.getEmbeddings(toneTrack({{1.0, lowVoice}}), {std::vector<float>(589, 1.0f)}, 0.0f);
        ADD_FAILURE();
    } catch (const DiarizerError& e) {
        EXPECT_THAT(e.what(), HasSubstr("returned 384 values"));
    }
    // A model without the embedding inputs is refused when the extractor is made.
    const auto segmentation = mlrt::Model::load(writeScriptedSegmentationModel(dir.path() / "g.mlmodelc"));
    EXPECT_THROW(EmbeddingExtractor{segmentation}, DiarizerError);
}

TEST(AudioValidation, ReportsIssuesInOrder) {
    const auto empty = AudioValidation::validateAudio({});
    EXPECT_EQ(empty.issues, (std::vector<std::string>{"Audio too short (minimum 1 second)", "No audio data",
                                                      "Audio too quiet or silent"}));
    EXPECT_FALSE(empty.isValid);
    const auto quiet = AudioValidation::validateAudio(std::vector<float>(32000, 0.001f));
    EXPECT_EQ(quiet.issues, std::vector<std::string>{"Audio too quiet or silent"});
    EXPECT_FLOAT_EQ(quiet.durationSeconds, 2.0f);
    EXPECT_TRUE(AudioValidation::validateAudio(toneTrack({{1.0, lowVoice}})).isValid);

    EXPECT_FALSE(AudioValidation::validateEmbedding(std::vector<float>(256, 0.005f)));
    std::vector<float> loud(256, 1.0f);
    EXPECT_TRUE(AudioValidation::validateEmbedding(loud));
    loud[7] = NAN;
    EXPECT_FALSE(AudioValidation::validateEmbedding(loud));
}

}  // namespace
}  // namespace ossavin
