// The companion CTC model from a folder of our own: loading, its token
// table, and the log-probabilities it gives for short, full and long audio.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ctc_fixture.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/parakeet/asr_models.h"
#include "ossavin/custom_vocabulary/ctc_keyword_spotter.h"
#include "ossavin/custom_vocabulary/input_limits.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using testing::companionFrames;

// Four tokens with ids 0 to 3 and no gap, so the first free index can serve as the blank. The
// model has five classes in all, and every row of logits or log-probabilities in these tests has
// that width.
const std::map<int, std::string> tokenTable{{0, "\u2581ka"}, {1, "f"}, {2, "ka"}, {3, "\u2581re"}};
constexpr int blank = 4;  // the table's size

// Gives each test its own temporary folder and captures the log while the test runs, so that tests
// can check the messages as well as the results.
class CtcModelsTest : public ::testing::Test {
protected:
    // Writes a model folder and its token table, and returns the path. The options change the
    // model's interface. A test that needs several models must give each its own name, or they
    // would share one folder.
    fs::path companion(const testing::CompanionModelOptions& options = {}, const std::string& name = "model") {
        const fs::path folder = dir.path() / name;
        testing::writeCompanionModels(folder, options);
        testing::writeTokenTable(folder, tokenTable);
        return folder;
    }
    // The blank id has to be read before the models are moved into the spotter, because the
    // vocabulary goes with them.
    CtcKeywordSpotter spotterFor(const fs::path& folder) {
        CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
        const int blankId = static_cast<int>(models.vocabulary.size());
        return CtcKeywordSpotter(std::move(models), blankId);
    }

    mlrt::testing::TempDir dir;
    std::shared_ptr<base::CaptureLogSink> log = std::make_shared<base::CaptureLogSink>();
    // Must stay below `log`: members are initialised in the order of declaration, and this one is
    // built from it.
    base::ScopedLogSinks sinks{base::LogSinks{log}};
};

// One row for the five classes, zero except for the winner. With the default of 6, the winner's
// probability is e^6 / (e^6 + 4), about 0.99.
std::vector<float> logits(int best, float high = 6.0f) {
    std::vector<float> v(5, 0.0f);
    v[static_cast<std::size_t>(best)] = high;
    return v;
}

// The size check comes first so that the loop cannot read past `expected`. A failed ASSERT leaves
// only this helper, and the calling test goes on.
void expectRowsNear(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5) << "class " << i;
}

// Raw names are matched with their case, so "CTC110M" is no variant and gives no value instead of
// an error.
TEST(CtcModelVariantTest, CatalogueOfTheTwoVariants) {
    EXPECT_EQ(allCtcModelVariants.size(), 2u);
    EXPECT_EQ(toString(CtcModelVariant::ctc110m), "ctc110m");
    EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(ctcModelVariantFromRawValue("ctc06b"), CtcModelVariant::ctc06b);
    EXPECT_EQ(ctcModelVariantFromRawValue("CTC110M"), std::nullopt);
    EXPECT_EQ(repo(CtcModelVariant::ctc06b), Repo::parakeetCtc06b);
    const auto env = base::fs::Environment::fromMap({{"XDG_DATA_HOME", "/data"}});
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m, env),
              fs::path("/data/Ossavin/Models/parakeet-ctc-110m-coreml"));
    EXPECT_EQ(CtcModels::defaultConfiguration().computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(CtcModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST_F(CtcModelsTest, LoadsAFolderDirectlyWithItsTokenTable) {
    const fs::path folder = companion();
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    EXPECT_EQ(models.vocabulary, tokenTable);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
    ASSERT_TRUE(models.melSpectrogram && models.encoder);
    // The input length is fixed at 15 seconds of 16 kHz audio. Shorter audio still has to fill
    // this shape, and longer audio has to be cut into chunks.
    EXPECT_EQ(models.melSpectrogram->description().input("audio")->shape, (mlrt::Shape{1, 240000}));
    EXPECT_TRUE(log->contains("Loaded MelSpectrogram directly from: " + (folder / "MelSpectrogram.mlmodelc").string()));
    EXPECT_TRUE(log->contains("CTC models loaded with computeUnits: cpuAndNeuralEngine"));
    EXPECT_TRUE(log->contains("Successfully loaded CTC models directly (4 vocab tokens)"));

    // A model folder still being written is not present.
    testing::writeText(folder / "AudioEncoder.mlmodelc" / "weight.bin.partial", "half");
    EXPECT_FALSE(CtcModels::modelsExist(folder));
    fs::remove(folder / "AudioEncoder.mlmodelc" / "weight.bin.partial");

    // Both models are intact at this point, so the error can only come from the token table.
    fs::remove(folder / "vocab.json");
    EXPECT_FALSE(CtcModels::modelsExist(folder));
    try {
        CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(std::string(e.what()), "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string());
    }
    // Now the encoder and the table are both missing, and the message names the encoder. The
    // models are thus looked for before the table.
    fs::remove_all(folder / "AudioEncoder.mlmodelc");
    try {
        CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ASR model 'AudioEncoder' not found at: " + (folder / "AudioEncoder.mlmodelc").string());
    }
}

// The log line shows that a failed direct load leads to a second attempt by compilation. That
// cannot succeed on broken program text either, and the error reaches the caller instead of a
// half-loaded set.
TEST_F(CtcModelsTest, ABrokenModelIsReportedWithItsOwnError) {
    const fs::path folder = companion();
    testing::writeText(folder / "MelSpectrogram.mlmodelc" / "model.mil", "program(1.3) { not a program");
    EXPECT_THROW(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m), base::Error);
    EXPECT_TRUE(log->contains("Direct load failed, attempting compilation..."));
}

TEST_F(CtcModelsTest, TokenTableMustHoldTokens) {
    const fs::path folder = dir.path() / "table";
    fs::create_directories(folder);
    // A key counts if it is a whole number with at most one sign: "+7" becomes 7 and "-2" stays
    // -2, while "x1", "1.5", the empty key and "+-3" are passed over without an error. The table
    // as a whole is refused if it is not an object, if a value is not a string, or if no usable
    // key is left.
    const struct {
        std::string json;
        std::map<int, std::string> expected;  // empty: an error
    } cases[] = {
        {R"({"0": "a", "+7": "b", "-2": "c", "x1": "d", "1.5": "e", "": "f"})", {{0, "a"}, {7, "b"}, {-2, "c"}}},
        {R"({"+-3": "a", "5": "b"})", {{5, "b"}}},
        {R"(["a", "b"])", {}},
        {R"({"0": "a", "1": 2})", {}},
        {R"({})", {}},
        {R"({"word": "a"})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        testing::writeText(folder / "vocab.json", c.json);
        if (c.expected.empty()) {
            // An empty table would give blank id 0, colliding with the first token.
            EXPECT_THROW(CtcModels::readVocabulary(folder), AsrModelsError);
        } else {
            EXPECT_EQ(CtcModels::readVocabulary(folder), c.expected);
        }
    }
    // Text that is not valid JSON fails as a general base error, so the check is wider than for
    // the well-formed tables above.
    testing::writeText(folder / "vocab.json", "{\"0\": ");
    EXPECT_THROW(CtcModels::readVocabulary(folder), base::Error);
    // One byte over the limit is enough, and the error is of another type than for bad content.
    // Growing the file with resize_file avoids building so large a text in memory.
    fs::resize_file(folder / "vocab.json", BoostingInputLimits::maxTokenTableFileBytes + 1);
    EXPECT_THROW(CtcModels::readVocabulary(folder), BoostingInputError);
}

TEST_F(CtcModelsTest, ShortAudioKeepsTheFramesItCovers) {
    CtcKeywordSpotter spotter = spotterFor(companion());
    std::vector<float> audio(16000, 0.0f);
    // Frame 3 lies within the frames kept, so its scripted row must come back at the same index.
    testing::scriptFrame(audio, 0, 3, logits(1));
    const auto result = spotter.computeWithStagedModels(audio);
    // ceil(16000 * 187 / 240000) = 13 of the 187 frames.
    ASSERT_EQ(result.totalFrames, 13);
    EXPECT_EQ(result.logProbs.size(), 13u);
    EXPECT_EQ(result.audioSamplesUsed, 16000);
    // The duration follows from the audio and the frames kept: 16000 samples are one second,
    // shared by 13 frames.
    EXPECT_DOUBLE_EQ(result.frameDuration, 1.0 / 13);
    expectRowsNear(result.logProbs[3], CtcKeywordSpotter::logSoftmax(logits(1), 1.0f));
    // Frame 0 was not scripted. Its five logits are all zero, so each class gets probability 1/5.
    expectRowsNear(result.logProbs[0], std::vector<float>(5, std::log(0.2f)));

    // The full model length takes one pass and keeps every frame.
    const auto full = spotter.computeWithStagedModels(std::vector<float>(240000, 0.0f));
    EXPECT_EQ(full.totalFrames, companionFrames);
    EXPECT_DOUBLE_EQ(full.frameDuration, 240000.0 / companionFrames / 16000);
}

TEST_F(CtcModelsTest, LongAudioAveragesTheOverlapOfTwoChunks) {
    CtcKeywordSpotter spotter = spotterFor(companion());
    // 250000 samples: chunks [0, 240000) and [208000, 250000). The second
    // chunk's first 24 frames fall on the first chunk's last 24.
    std::vector<float> audio(250000, 0.0f);
    // The same 24 moments are scripted twice with different winners: as frames 163 to 186 of the
    // first chunk, since 187 - 24 = 163, and as frames 0 to 23 of the second. The second chunk's
    // frames are placed from its start at sample 208000. Averaging then gives a row that neither
    // chunk has by itself.
    for (int j = 0; j < 24; ++j) {
        testing::scriptFrame(audio, 0, 163 + j, logits(1, 4.0f));
        testing::scriptFrame(audio, 208000, j, logits(2, 3.0f));
    }
    // These nine frames come after the overlap and end up as 187 to 195 of the joined result.
    for (int j = 24; j < 33; ++j) testing::scriptFrame(audio, 208000, j, logits(3, 5.0f));
    testing::scriptFrame(audio, 0, 100, logits(0, 7.0f));

    const auto result = spotter.computeLogProbsChunked(audio);
    const double frameDuration = 240000.0 / companionFrames / 16000;
    EXPECT_DOUBLE_EQ(result.frameDuration, frameDuration);
    EXPECT_EQ(result.audioSamplesUsed, 250000);
    // 187 + ceil(42000 / (240000 / 187)) - floor(2 s / frame duration) = 187 + 33 - 24.
    ASSERT_EQ(result.totalFrames, 196);
    ASSERT_EQ(result.logProbs.size(), 196u);

    const auto first = CtcKeywordSpotter::logSoftmax(logits(1, 4.0f), 1.0f);
    const auto second = CtcKeywordSpotter::logSoftmax(logits(2, 3.0f), 1.0f);
    // The mean is taken over probabilities and not over their logarithms, which the inner loop
    // confirms class by class. A mean of logarithms would give lower values wherever the two
    // chunks disagree.
    const auto averaged = CtcKeywordSpotter::averageLogProbRows(first, second);
    for (int j = 0; j < 24; ++j) {
        SCOPED_TRACE(163 + j);
        expectRowsNear(result.logProbs[static_cast<std::size_t>(163 + j)], averaged);
        for (std::size_t k = 0; k < 5; ++k)
            EXPECT_NEAR(std::exp(averaged[k]), (std::exp(first[k]) + std::exp(second[k])) / 2, 1e-6);
    }
    // Frame 100 is covered by the first chunk alone and must come through without averaging.
    expectRowsNear(result.logProbs[100], CtcKeywordSpotter::logSoftmax(logits(0, 7.0f), 1.0f));
    // The last frame before the overlap. Had the seam been one frame too early, this row would no
    // longer be uniform.
    expectRowsNear(result.logProbs[162], std::vector<float>(5, std::log(0.2f)));
    for (int i = 187; i < 196; ++i)
        expectRowsNear(result.logProbs[static_cast<std::size_t>(i)],
                       CtcKeywordSpotter::logSoftmax(logits(3, 5.0f), 1.0f));

    // The spotter takes this route on its own for audio past the model
    // length: the term [1, 3] spans the last averaged frame and the first
    // frame only the second chunk has.
    const CustomVocabularyContext vocabulary{{CustomVocabularyTerm("refka", std::nullopt, std::nullopt, std::nullopt,
                                                                   std::vector<int>{1, 3}, std::nullopt)}};
    // Token 1 has probability (0.932 + 0.042) / 2 = 0.487 at frame 186, a log-probability of
    // -0.72, and token 3 has about -0.03 at frame 187. Both clear the minimum of -1, so the term
    // is found only if the rows are joined without a gap or a repeated frame.
    const auto spotted = spotter.spotKeywordsWithLogProbs(audio, vocabulary, -1.0f);
    EXPECT_EQ(spotted.totalFrames, 196);
    EXPECT_DOUBLE_EQ(spotted.frameDuration, frameDuration);
    ASSERT_EQ(spotted.detections.size(), 1u);
    EXPECT_EQ(spotted.detections[0].startFrame, 186);
    EXPECT_EQ(spotted.detections[0].endFrame, 188);
    EXPECT_DOUBLE_EQ(spotted.detections[0].startTime, 186 * frameDuration);
}

TEST_F(CtcModelsTest, ChunkRangesFollowTheStride) {
    CtcKeywordSpotter spotter = spotterFor(companion());
    // Two full chunks: every frame of the second beyond the overlap is new.
    EXPECT_EQ(spotter.computeLogProbsChunked(std::vector<float>(448000, 0.0f)).totalFrames, 187 + 187 - 24);
    // One sample more starts a third chunk at 416000, of 32001 samples.
    const int third = static_cast<int>(std::ceil(32001.0 / (240000.0 / 187)));
    // The overlap is limited to the chunk's own frames, so a very short last chunk cannot take
    // away more frames than it brings.
    EXPECT_EQ(spotter.computeLogProbsChunked(std::vector<float>(448001, 0.0f)).totalFrames,
              187 + 187 - 24 + third - std::min(24, third));
    EXPECT_TRUE(spotter.computeLogProbsChunked({}).logProbs.empty());

    // The model length itself is one pass; one sample more is two chunks.
    EXPECT_EQ(spotter.spotKeywordsWithLogProbs(std::vector<float>(240000, 0.0f), {}, std::nullopt).totalFrames, 187);
    // The second chunk is [208000, 240001), again 32001 samples and 25 frames, which gives 188.
    EXPECT_EQ(spotter.spotKeywordsWithLogProbs(std::vector<float>(240001, 0.0f), {}, std::nullopt).totalFrames,
              187 + 25 - 24);

    // Empty audio is no error. It yields zero frames and a zero duration, so callers must not
    // divide by the duration without a check.
    const auto empty = spotter.spotKeywordsWithLogProbs({}, CustomVocabularyContext{}, std::nullopt);
    EXPECT_EQ(empty.totalFrames, 0);
    EXPECT_EQ(empty.frameDuration, 0.0);
}

TEST_F(CtcModelsTest, DebugModeTracesEachStep) {
    CtcKeywordSpotter spotter = spotterFor(companion());
    spotter.debugMode = true;
    std::vector<float> audio(250000, 0.0f);
    // The first logits add up to 1, which over 240000 samples gives the mean of 0.000004 expected
    // below, and the largest of them gives the abs_max of 2.
    testing::scriptFrame(audio, 0, 0, {2.0f, -1.0f, 0.0f, 0.0f, 0.0f});
    // Two characters are below the minimum of three, which brings out the message about the
    // skipped term.
    const CustomVocabularyContext vocabulary{
        {CustomVocabularyTerm("kf", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{0}, std::nullopt)}};
    spotter.spotKeywordsWithLogProbs(audio, vocabulary, std::nullopt);
    const std::vector<std::string> lines = log->messages(base::LogLevel::debug);
    // Each line must appear exactly as written, but the order is not checked and other debug lines
    // may stand between them. Changing a message's wording or its number of decimals breaks this
    // test.
    for (const std::string expected : {
             "=== Chunked CTC Processing ===",
             "Total samples: 250000 (15.62s)",
             "Chunk size: 240000, overlap: 32000, stride: 208000",
             "Number of chunks: 2",
             "  Chunk 1/2: samples [0-240000] = [0.00-15.00s]",
             "  Audio input: count=240000/240000, abs_max=2.0000, mean=0.000004",
             "  mid_5=[0.0000, 0.0000, 0.0000, 0.0000, 0.0000]",
             "Mel features shape: [1, 1280, 187], mel_length: 187",
             "CTC outputs available: ctc_head_raw_output=true, ctc_head_output=false",
             "CTC raw output shape: [1, 187, 5]",
             "Using output: ctc_head_raw_output (raw logits)",
             "Log-probs: 187 frames (total: 187), vocab size: 5",
             "    -> 187 frames, frameDuration=0.0802s",
             "  Chunk 2/2: samples [208000-250000] = [13.00-15.62s]",
             "[DEBUG] Trimming CTC frames:",
             "[DEBUG]   totalFrames=187, sampleCount=42000, maxModelSamples=240000",
             "[DEBUG]   samplesPerFrame=1283.42, validFrames=33, clampedFrames=33",
             "Concatenated: 196 total frames",
             "Overlap frames averaged: 24 per boundary",
             "==============================",
             "  Skipping 'kf': too short (2 < 3 chars)",
         }) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
    // Without debug mode nothing is traced.
    log->clear();
    spotter.debugMode = false;
    spotter.spotKeywordsWithLogProbs(audio, vocabulary, std::nullopt);
    EXPECT_TRUE(log->messages(base::LogLevel::debug).empty());
}

// The spotter adapts to what the model offers, so each interface must yield the same number of
// frames and the same row for the scripted frame.
TEST_F(CtcModelsTest, ModelInterfaceVariants) {
    std::vector<float> audio(32000, 0.0f);
    testing::scriptFrame(audio, 0, 5, logits(2));
    const auto expected = CtcKeywordSpotter::logSoftmax(logits(2), 1.0f);
    const struct {
        const char* name;
        testing::CompanionModelOptions options;
    } cases[] = {
        {"one-dimensional half-float audio", {.audioTwoDimensional = false, .audioFloat16 = true}},
        {"no mel length output", {.melLengthOutput = false}},
        {"post-softmax head", {.headName = "ctc_head_output"}},
        {"rank-4 head", {.headRank4 = true}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case a folder of its own, so no case can pick up files left by
        // the one before.
        CtcKeywordSpotter spotter = spotterFor(companion(c.options, "variant" + std::to_string(n++)));
        const auto result = spotter.computeWithStagedModels(audio);
        // 32000 / 1283.42 is 24.93, rounded up to 25.
        ASSERT_EQ(result.totalFrames, 25);  // ceil(32000 * 187 / 240000)
        expectRowsNear(result.logProbs[5], expected);
    }
}

// Each case breaks a different stage: the features missing, no head under a known name, or a head
// whose shape cannot be read as frames by classes. In the rank-2 case, 935 is 187 frames times 5
// classes flattened into one row.
TEST_F(CtcModelsTest, UnusableModelOutputsFailWithTheirReason) {
    const struct {
        testing::CompanionModelOptions options;
        std::string message;
    } cases[] = {
        {{.headName = "logits_out"},
         "ASR processing failed: Missing CTC head output from encoder model (expected ctc_head_raw_output or "
         "ctc_head_output)"},
        {{.headRank2 = true}, "ASR processing failed: Unexpected CTC output rank: [1, 935]"},
        {{.melOutput = false}, "ASR processing failed: Missing melspectrogram_features from CTC MelSpectrogram model"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CtcKeywordSpotter spotter = spotterFor(companion(c.options, "bad" + std::to_string(n++)));
        try {
            // The vocabulary is empty, yet the error still appears: the model runs before any term
            // is looked at.
            spotter.spotKeywordsWithLogProbs(std::vector<float>(16000, 0.0f), CustomVocabularyContext{}, std::nullopt);
            // Unlike FAIL, this records the failure without leaving the test, so the remaining
            // cases still run.
            ADD_FAILURE() << "no error";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace ossavin
