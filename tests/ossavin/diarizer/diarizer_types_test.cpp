// The diarization records: configuration defaults, derived timings, segment
// ids and durations, the JSON forms and the error texts.

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "base/json/json.h"
#include "ossavin/diarizer/diarizer_error.h"
#include "ossavin/diarizer/diarizer_types.h"

namespace ossavin {
namespace {

// Pins the value behaviour of the diarization records by building each one directly and comparing
// exact results, with no model or audio involved. Timings and segments are checked for what they
// compute from their constructor arguments, embeddings and timings for what survives encoding and
// decoding, and errors for their text, domain and equality. The tests share no state, so they can
// run in any order.
TEST(DiarizerTypesTest, DefaultConfiguration) {
    const DiarizerConfig expected{0.7f, 1.0f, 2.0f, 0.5f, -1, 10.0f, false, 10.0f, 0.0f};
    EXPECT_EQ(DiarizerConfig::defaultConfig(), expected);
    EXPECT_EQ(DiarizerConfig::defaultConfig().clusteringThreshold, 0.699999988f);
}

TEST(DiarizerTypesTest, TimingsDeriveTotalsShareAndBottleneck) {
    // The six distinct values show which stages each total covers: inference is 3 + 4 + 5 = 12,
    // while processing adds all six to 21.
    const PipelineTimings t(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(t.totalInferenceSeconds, 12);
    EXPECT_EQ(t.totalProcessingSeconds, 21);
    EXPECT_EQ(t.bottleneckStage(), "Post Processing");
    const auto shares = t.stagePercentages();
    ASSERT_EQ(shares.size(), 6u);
    // The 0.0 start value keeps the sum in double; an integer 0 would truncate at each step.
    EXPECT_NEAR(std::accumulate(shares.begin(), shares.end(), 0.0, [](double s, auto& e) { return s + e.second; }), 100,
                1e-9);
    EXPECT_NEAR(shares.at("Embedding Extraction"), 4.0 / 21 * 100, 1e-9);

    // Shares come back empty when the total is zero or negative, so a caller must not assume six
    // entries. The bottleneck is still named: with -1 for the first stage, the zeros tie and the
    // earliest of them, Audio Loading, wins.
    const struct {
        const char* name;
        PipelineTimings timings;
        const char* bottleneck;
        std::size_t shares;
    } cases[] = {
        {"all zero", PipelineTimings(0, 0, 0, 0, 0, 0), "Model Compilation", 0},
        {"tie goes to the earlier stage", PipelineTimings(1, 2, 5, 1, 1, 5), "Segmentation", 6},
        {"negative total", PipelineTimings(-1, 0, 0, 0, 0, 0), "Audio Loading", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.timings.bottleneckStage(), c.bottleneck) << c.name;
        EXPECT_EQ(c.timings.stagePercentages().size(), c.shares) << c.name;
    }
}

TEST(DiarizerTypesTest, SegmentsDrawFreshIdsAndDeriveTheirDuration) {
    const TimedSpeakerSegment a("S1", {1, 0}, 1.25f, 3.5f, 0.9f);
    const TimedSpeakerSegment b("S1", {1, 0}, 1.25f, 3.5f, 0.9f);
    // Identical arguments still give different ids, so an id tells apart segments whose contents
    // match.
    EXPECT_NE(a.id, b.id);
    // These times are exact in binary, so 3.5 - 1.25 can be compared without a tolerance.
    EXPECT_EQ(a.durationSeconds(), 2.25f);
    // An end before the start is not clamped: 3 - 4 gives a negative duration.
    EXPECT_LT(TimedSpeakerSegment("S1", {}, 4, 3, 0).durationSeconds(), 0);
}

TEST(DiarizerTypesTest, JsonFormsRoundTripAndRequireEveryKey) {
    const ChunkEmbedding chunk{"S2", 3, 1, 30.5, 40, {0.25f, -1}, {0.5, 2}};
    const auto text = base::json::encode(chunk);
    // Comparing the whole string fixes key names, key order and number format, so 40 is written
    // without a decimal point.
    EXPECT_EQ(text, R"({"speakerId":"S2","chunkIndex":3,"speakerIndex":1,"startTimeSeconds":30.5,"endTimeSeconds":40,)"
                    R"("embedding256":[0.25,-1],"rho128":[0.5,2]})");
    EXPECT_EQ(base::json::decode<ChunkEmbedding>(text), chunk);
    // Only rho128 is absent here, and decoding throws instead of filling in an empty vector.
    EXPECT_THROW(base::json::decode<ChunkEmbedding>(
                     R"({"speakerId":"S2","chunkIndex":3,"speakerIndex":1,"startTimeSeconds":30.5,)"
                     R"("endTimeSeconds":40,"embedding256":[0.25]})"),
                 base::json::DecodingError);

    // Totals that disagree with the stages are kept as stored.
    const auto timings = base::json::decode<PipelineTimings>(
        R"({"modelCompilationSeconds":1,"audioLoadingSeconds":1,"segmentationSeconds":1,)"
        R"("embeddingExtractionSeconds":1,"speakerClusteringSeconds":1,"postProcessingSeconds":1,)"
        R"("totalInferenceSeconds":99,"totalProcessingSeconds":7})");
    // Recomputing from six stages of 1 would give 3 and 6, so 99 and 7 can only come from the
    // stored keys.
    EXPECT_EQ(timings.totalInferenceSeconds, 99);
    EXPECT_EQ(timings.totalProcessingSeconds, 7);
    EXPECT_EQ(base::json::decode<PipelineTimings>(base::json::encode(timings)), timings);
}

TEST(DiarizerTypesTest, ErrorTexts) {
    // An empty detail still leaves the colon and trailing space in the text.
    const struct {
        DiarizerError error;
        const char* text;
    } cases[] = {
        {DiarizerError::processingFailed(""), "Processing failed: "},
        {DiarizerError::processingFailed("no frames"), "Processing failed: no frames"},
        {DiarizerError::notInitialized(), "Diarization system not initialized. Call initialize() first."},
        {DiarizerError::modelDownloadFailed(), "Failed to download required models."},
        {DiarizerError::modelCompilationFailed(), "Failed to compile the diarization models."},
        {DiarizerError::embeddingExtractionFailed(), "Failed to extract speaker embedding from audio."},
        {DiarizerError::invalidAudioData(), "Invalid audio data provided."},
        {DiarizerError::memoryAllocationFailed(), "Failed to allocate aligned memory."},
        {DiarizerError::invalidArrayBounds(), "Array bounds exceeded for zero-copy view."},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.domain(), "Ossavin.DiarizerError");
    }
    // Equality takes the detail into account, not just the kind of error.
    EXPECT_EQ(DiarizerError::processingFailed("a"), DiarizerError::processingFailed("a"));
    EXPECT_FALSE(DiarizerError::processingFailed("a") == DiarizerError::processingFailed("b"));
}

}  // namespace
}  // namespace ossavin
