// The FSMN detector over tiny compiled models: a preprocessor whose one
// feature is the power of each frame, and a scorer whose silence class
// follows it; the majority vote over scripted silence probabilities; long
// audio in overlapping chunks; malformed models.

#include <gtest/gtest.h>

#include <fstream>

#include "base/concurrency/cancellation.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/vad/fsmn_vad.h"
#include "fsmn_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using testing::FsmnModelOptions;

// Expands runs of (count, value) into one value per frame: {{2, 0.0f}, {1, 1.0f}} becomes 0, 0, 1.
std::vector<float> frames(std::initializer_list<std::pair<int, float>> runs) {
    std::vector<float> p;
    for (const auto& [count, value] : runs) p.insert(p.end(), static_cast<std::size_t>(count), value);
    return p;
}

TEST(FsmnVadTest, TheMajorityVoteTurnsFramesIntoSegments) {
    // 40 speech frames, then 100 blocks of 15 speech and 5 silent frames. Any 20 neighbouring
    // frames inside the repeating part hold exactly 15 speech frames. The total is 40 + 100 × 20 =
    // 2040 frames, or 20400 ms.
    std::vector<float> alternating = frames({{40, 0.0f}});
    for (int period = 0; period < 100; ++period) {
        const auto block = frames({{15, 0.0f}, {5, 1.0f}});
        alternating.insert(alternating.end(), block.begin(), block.end());
    }
    struct Case {
        std::string name;
        std::vector<float> silence;
        std::vector<FsmnVadSegment> expected;
    };
    // Values are silence probabilities, one per 10 ms frame, and segments are in milliseconds.
    // With speech from frame 100, the fifteenth speech frame is 114, and 114 - 35 = 79 gives the
    // start at 790. With speech up to frame 200, the end falls 13 frames later, at 2130. In the
    // longest-segment case the second segment begins at 59660, before the first one ends at 60000,
    // so neighbouring segments may overlap.
    const std::vector<Case> cases = {
        {"no frames", {}, {}},
        {"speech from the start, back-dated to frame 0", frames({{30, 0.0f}}), {{0, 300}}},
        {"silence only", frames({{300, 1.0f}}), {}},
        {"0.2 is speech", frames({{30, 0.2f}}), {{0, 300}}},
        {"0.21 is silence", frames({{30, 0.21f}}), {}},
        {"80 frames without a majority end speech", frames({{200, 0.0f}, {200, 1.0f}}), {{0, 2130}}},
        {"a start is back-dated 35 frames", frames({{100, 1.0f}, {100, 0.0f}}), {{790, 2000}}},
        {"6000 frames is the longest segment", frames({{7000, 0.0f}}), {{0, 60000}, {59660, 70000}}},
        {"a vote of exactly 15 alternates and never ends speech", alternating, {{0, 20400}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // decide needs only the probabilities, so the vote is tested without any model.
        EXPECT_EQ(FsmnVadManager::decide(c.silence), c.expected);
    }
}

class FsmnVadModelTest : public ::testing::Test {
protected:
    FsmnVadManager manager(const FsmnModelOptions& options = {}) {
        // Each call writes to a fresh numbered folder, so a test can build several managers with
        // different options without one set overwriting another.
        const auto folder = dir.path() / ("set" + std::to_string(++sets));
        testing::writeFsmnModels(folder, options);
        return FsmnVadManager(FsmnVadModels::load(folder));
    }

    // Samples of `seconds` with loud 10 ms frames (a ±0.5 square wave) in the
    // given ranges of seconds; the ideal silence probability of each frame.
    static std::pair<std::vector<float>, std::vector<float>> audio(double seconds,
                                                                   const std::vector<std::pair<double, double>>& loud) {
        // 100 frames a second with 160 samples each: 40 s become 4000 frames and 640000 samples.
        const auto frameCount = static_cast<std::size_t>(seconds * 100);
        std::vector<float> samples(frameCount * 160, 0.0f), silence(frameCount, 1.0f);
        // The end of a range is exclusive: {2.0, 3.0} marks frames 200 to 299.
        for (const auto& [from, to] : loud)
            for (auto f = static_cast<std::size_t>(from * 100); f < static_cast<std::size_t>(to * 100); ++f) {
                silence[f] = 0.0f;
                // The sign alternates but the square is 0.25 at every sample, so a loud frame has
                // the same mean power wherever it lies.
                for (std::size_t i = 0; i < 160; ++i) samples[f * 160 + i] = (i % 2) ? 0.5f : -0.5f;
            }
        return {samples, silence};
    }

    mlrt::testing::TempDir dir;
    int sets = 0;
};

TEST_F(FsmnVadModelTest, LongAudioIsScoredInChunksThatOverlapByTwoFrames) {
    const auto vad = manager();
    // 40 s: two chunks (the second from 488000), speech across the seam at 30.5 s.
    const auto [samples, ideal] = audio(40.0, {{2.0, 3.0}, {25.0, 35.0}});
    const auto silence = vad.silenceProbabilities(samples);
    // One probability per frame: the frames that two chunks share must not be counted twice.
    ASSERT_EQ(silence.size(), ideal.size());
    // The models do not reach the ideal values exactly. A silent frame scores sigmoid(10), about
    // 0.99995, which is well inside the tolerance.
    for (std::size_t f = 0; f < ideal.size(); ++f) ASSERT_NEAR(silence[f], ideal[f], 1e-3) << "frame " << f;
    EXPECT_EQ(vad.detect(samples), FsmnVadManager::decide(ideal));
    // Speech from frame 200 starts at 200 + 14 - 35 = 179, and speech from 2500 at 2479. The ends
    // are 13 frames after the loud ranges, at 313 and 3513. The second segment crosses the seam at
    // 30.5 s in one piece.
    EXPECT_EQ(vad.detect(samples), (std::vector<FsmnVadSegment>{{1790, 3130}, {24790, 35130}}));
    EXPECT_TRUE(vad.detect(std::vector<float>{}).empty());
    std::stop_source stop;
    // Stop is requested before the scope is entered, so detect meets a token that is already
    // stopped. This part comes last because the scope lasts until the end of the test.
    stop.request_stop();
    const base::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(vad.detect(samples), base::CancellationError);
}

TEST_F(FsmnVadModelTest, MalformedModelOutputsAreProcessingFailures) {
    FsmnModelOptions tooManyFrames;
    // Half the usual hop doubles the frame count: 320000 / 80 = 4000, above the limit of 3072.
    tooManyFrames.hop = 80;
    FsmnModelOptions noFeatures;
    noFeatures.featuresName = "frames_out";
    FsmnModelOptions noScores;
    noScores.scoresName = "logits";
    FsmnModelOptions shortFeatures;
    // 2000 frames of 40 values are 80000, where 2000 × 400 = 800000 are needed.
    shortFeatures.featureValues = 40;
    FsmnModelOptions fewScores;
    // Scores for 100 frames come back when 2000 were given.
    fewScores.scoredFrames = 100;
    struct Case {
        std::string name;
        FsmnModelOptions options;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"more frames than the largest bucket", tooManyFrames, "produced 4000 frames; the scorer takes at most 3072"},
        {"no features", noFeatures, "FSMN-VAD preprocessor produced no `features`"},
        {"no scores", noScores, "FSMN-VAD scorer produced no `scores`"},
        {"feature frames of 40 values", shortFeatures, "`features` hold 80000 values; 800000 are needed"},
        {"scores of fewer frames than given", fewScores, "`scores` must hold [1, 2000, classes] values"},
    };
    // The counts in the expected messages follow from this length: 20 s are 320000 samples, or
    // 2000 frames at hop 160. Changing it means changing them too.
    const auto [samples, ideal] = audio(20.0, {{2.0, 3.0}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the try block: these sets must load without error, and the failure must
        // come from detect.
        const auto vad = manager(c.options);
        try {
            vad.detect(samples);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_NE(error.message().find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST_F(FsmnVadModelTest, OnlyCompiledModelsLoad) {
    const auto folder = dir.path() / "packages";
    // The folders are empty; their names alone must lead to the message that a compiled model is
    // required, which differs from the one for a missing model below.
    std::filesystem::create_directories(folder / "FsmnVadPreprocessor.mlpackage");
    std::filesystem::create_directories(folder / "FsmnVad.mlpackage");
    EXPECT_FALSE(FsmnVadModels::modelsExist(folder));
    try {
        FsmnVadModels::load(folder);
        ADD_FAILURE() << "a package loaded";
    } catch (const ASRError& error) {
        EXPECT_NE(error.message().find("compiled model required"), std::string::npos) << error.what();
    }
    try {
        // This folder is never created. Both models are absent, and the message names the
        // preprocessor.
        FsmnVadModels::load(dir.path() / "nothing");
        ADD_FAILURE() << "an empty folder loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "FSMN-VAD model not found: FsmnVadPreprocessor");
    }
}

}  // namespace
}  // namespace ossavin
