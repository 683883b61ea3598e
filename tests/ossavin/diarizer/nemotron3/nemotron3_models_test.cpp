/*
 * Runs Nemotron3Models against a tiny model written to a temporary folder and compares it with the
 * same arithmetic done in plain C++. ramp and filledState make the inputs, project turns mel
 * values into embeddings, and expectedPreds turns the joined cache, FIFO and embedding rows into
 * speaker probabilities, which expectNear compares with the model's output. The model files must
 * be written before load, and the configuration passed to load must match them; the refusal tests
 * break one of the two on purpose and check the error's kind and text. The last test needs no
 * model and checks how strided arrays are flattened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "mlrt/array/half.h"
#include "nemotron3_model_writer.h"
#include "ossavin/diarizer/nemotron3/nemotron3_models.h"
#include "ossavin/download/repo.h"
#include "support/hub_server/hub_server.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::tinyNemotron3Config;
using testing::writeNemotron3Model;

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Rows of D values times V, through a sigmoid: the scripted graph's speaker head.
std::vector<float> expectedPreds(const Nemotron3Config& c, const std::vector<float>& rows) {
    const std::vector<float> v = testing::tinySpeakerMap(c);
    const int D = c.preEncoderDims, S = c.numSpeakers;
    std::vector<float> out;
    for (std::size_t r = 0; r * D < rows.size(); ++r)
        for (int s = 0; s < S; ++s) {
            float sum = 0;
            for (int d = 0; d < D; ++d) sum += rows[r * D + d] * v[d * S + s];
            out.push_back(sigmoid(sum));
        }
    return out;
}

// Each encoder frame takes K consecutive mel values, that is subsamplingFactor mel frames laid end
// to end, and multiplies them by the K by D weights. With 2 mel frames of 4 features K is 8, so
// row 1 reads chunk[8] to chunk[15].
std::vector<float> project(const Nemotron3Config& c, const std::vector<float>& chunk) {
    const std::vector<float> w = testing::tinyProjection(c);
    const int K = c.subsamplingFactor * c.melFeatures, D = c.preEncoderDims;
    std::vector<float> out(static_cast<std::size_t>(c.chunkEncFrames() * D), 0.0f);
    for (std::int64_t r = 0; r < c.chunkEncFrames(); ++r)
        for (int j = 0; j < D; ++j)
            for (int k = 0; k < K; ++k) {
                const std::size_t at = static_cast<std::size_t>(r * K + k);
                // Skipping a missing value equals adding zero, which mirrors the zero padding of a
                // short chunk. With 20 values, row 2 covers 16 to 23 and uses just the first four.
                if (at < chunk.size()) out[r * D + j] += chunk[at] * w[k * D + j];
            }
    return out;
}

// The tolerance leaves room for Float16 rounding, whose step is about 0.0005 between 0.5 and 1. A
// size mismatch ends this helper before the loop can index past expected, but the calling test
// carries on.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 2e-3) << what << " at " << i;
}

// The pattern repeats every 11 values, which does not divide into rows of 4 or 8, so neighbouring
// rows differ and a shifted or swapped row shows up. With scale 0.3 it starts -0.4, 1.7, 0.5.
std::vector<float> ramp(std::size_t n, float scale) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>((i * 7) % 11) - 0.4f;
    return v;
}

// Cache values are zero or positive and FIFO values zero or negative, so exchanging the two
// segments changes the predictions. The counts must not exceed the configured capacities, because
// the loops write into arrays the constructor has already sized.
Nemotron3StreamingState filledState(const Nemotron3Config& c, int cacheFrames, int fifoFrames) {
    Nemotron3StreamingState state(c);
    const int D = c.preEncoderDims;
    for (int i = 0; i < cacheFrames * D; ++i) state.spkcache[i] = 0.1f * static_cast<float>(i % 5);
    for (int i = 0; i < fifoFrames * D; ++i) state.fifo[i] = -0.2f * static_cast<float>(i % 3);
    state.spkcacheLength = cacheFrames;
    state.fifoLength = fifoFrames;
    return state;
}

TEST(Nemotron3Models, MonolithicRunReadsTheFloat16OutputsInSequenceOrder) {
    mlrt::testing::TempDir dir;
    const Nemotron3Config c = tinyNemotron3Config();
    writeNemotron3Model(dir.path(), c);
    const Nemotron3Models models = Nemotron3Models::load(c, dir.path());
    EXPECT_EQ(models.silenceEmbedding(), testing::tinySilenceEmbedding(c));
    // A monolithic graph does its own projection, so the optional stays empty.
    EXPECT_FALSE(models.preEncodeProjection());

    const Nemotron3StreamingState state = filledState(c, 2, 1);
    // Five of the six mel frames: the last is padded with zeros.
    const std::vector<float> chunk = ramp(5 * 4, 0.3f);
    const Nemotron3Models::Output out = models.run(chunk, 5, state, c);
    // The count of valid encoder frames rounds up: 5 mel frames at 2 per encoder frame give 3.
    EXPECT_EQ(out.chunkLength, 3);
    const std::vector<float> embeddings = project(c, chunk);
    expectNear(out.chunkEmbeddings, embeddings, "embeddings");
    // The monolithic graph receives the cache and FIFO arrays whole, so rows past spkcacheLength
    // and fifoLength take part here too and the chunk rows come after the full capacity of both.
    std::vector<float> sequence = state.spkcache;
    sequence.insert(sequence.end(), state.fifo.begin(), state.fifo.end());
    sequence.insert(sequence.end(), embeddings.begin(), embeddings.end());
    const std::vector<float> preds = expectedPreds(c, sequence);
    expectNear(out.predictions, preds, "predictions");
    ASSERT_EQ(out.highResPredictions.size(), preds.size() * 2);
    // Each prediction row appears twice at the higher resolution, so fine rows 6 and 7 are both
    // compared with coarse row 3.
    for (std::size_t r = 0; r < out.highResPredictions.size() / 2; ++r)
        for (int s = 0; s < 2; ++s) EXPECT_NEAR(out.highResPredictions[r * 2 + s], preds[(r / 2) * 2 + s], 2e-3);

    EXPECT_EQ(models.run(chunk, 0, state, c).chunkLength, 0);
    EXPECT_EQ(models.run(chunk, 6, state, c).chunkLength, 3);
}

// A model may declare a flexible FIFO: it loads when the configuration's
// shape [1, 3, 4] lies in the declared range, and runs with it.
TEST(Nemotron3Models, AcceptsAFlexibleShapeThatTakesTheConfigurationsShape) {
    const Nemotron3Config c = tinyNemotron3Config();
    // The default shape has one FIFO row, which differs from the configured 3, so acceptance has
    // to come from the range. The argument is the range of the row dimension alone.
    const auto fifoRange = [](const char* rows) {
        return std::string(R"([{"inputSchema": [{"name": "fifo", "dataType": "Float32", "shape": "[1, 1, 4]", )") +
               R"("shapeRange": "[[1, 1], )" + rows + R"(, [4, 4]]"}]}])";
    };
    mlrt::testing::TempDir dir;
    writeNemotron3Model(dir.path() / "fits", c, true, 0, fifoRange("[1, 8]"));
    const Nemotron3Models models = Nemotron3Models::load(c, dir.path() / "fits");
    const Nemotron3StreamingState state = filledState(c, 2, 1);
    const std::vector<float> chunk = ramp(6 * 4, 0.3f);
    std::vector<float> sequence = state.spkcache;
    sequence.insert(sequence.end(), state.fifo.begin(), state.fifo.end());
    const std::vector<float> embeddings = project(c, chunk);
    sequence.insert(sequence.end(), embeddings.begin(), embeddings.end());
    expectNear(models.run(chunk, 6, state, c).predictions, expectedPreds(c, sequence), "predictions");

    // A range of 4 to 8 rows excludes the configured 3, so the load must fail at once instead of
    // at the first run.
    writeNemotron3Model(dir.path() / "short", c, true, 0, fifoRange("[4, 8]"));
    try {
        (void)Nemotron3Models::load(c, dir.path() / "short");
        ADD_FAILURE() << "accepted a FIFO range without 3 rows";
    } catch (const Nemotron3Error& e) {
        EXPECT_EQ(e.kind(), Nemotron3Error::Kind::modelLoadFailed);
        EXPECT_THAT(e.detail(), HasSubstr("The model's \"fifo\" does not take the configuration's shape [1, 3, 4]"));
    }
}

// Every copy into an input array is checked against it: nothing is cut,
// read past the state's arrays or written past the inputs.
TEST(Nemotron3Models, RefusesChunksAndStatesThatDoNotFitTheInputs) {
    mlrt::testing::TempDir dir;
    const Nemotron3Config c = tinyNemotron3Config();
    writeNemotron3Model(dir.path(), c);
    const Nemotron3Models models = Nemotron3Models::load(c, dir.path());
    const std::vector<float> chunk = ramp(6 * 4, 0.1f);
    struct Case {
        const char* what;
        std::vector<float> chunk;
        std::int64_t length;
        int cache, fifo;
    };
    // Each case breaks one limit and keeps the rest valid. The first has 28 values where the input
    // takes 24, yet its length of 6 is in range, so the array's size must be checked apart from
    // the stated length.
    const Case cases[] = {
        {"chunk longer than its input", ramp(7 * 4, 0.1f), 6, 0, 0},
        {"chunk length past the input", chunk, 7, 0, 0},
        {"negative chunk length", chunk, -1, 0, 0},
        {"cache length past the cache", chunk, 6, 5, 0},
        {"FIFO length past the FIFO", chunk, 6, 0, 4},
    };
    for (const Case& k : cases) {
        Nemotron3StreamingState state(c);
        state.spkcacheLength = k.cache;
        state.fifoLength = k.fifo;
        try {
            (void)models.run(k.chunk, k.length, state, c);
            ADD_FAILURE() << k.what;
        } catch (const Nemotron3Error& e) {
            EXPECT_EQ(e.kind(), Nemotron3Error::Kind::invalidState) << k.what;
        }
    }
    Nemotron3StreamingState shortState(c);
    // Two floats are less than one row of 4. The array's real size has to be checked, not just the
    // length fields, or the copy would read past its end.
    shortState.fifo.resize(2);
    EXPECT_THROW((void)models.run(chunk, 6, shortState, c), Nemotron3Error);
    // A failed call leaves the instance usable.
    EXPECT_NO_THROW((void)models.run(chunk, 6, Nemotron3StreamingState(c), c));
    try {
        (void)models.runSplit(chunk, 6, Nemotron3StreamingState(c), c);
        ADD_FAILURE();
    } catch (const Nemotron3Error& e) {
        EXPECT_EQ(e.detail(), "runSplit called on a non-split configuration");
    }
}

// The split path differs from the monolithic one in packing: valid rows are moved together with no
// gaps for unused capacity, and the mask covers what follows them.
TEST(Nemotron3Models, SplitRunPacksCacheFifoAndValidChunkRowsAndMasksTheRest) {
    mlrt::testing::TempDir dir;
    const Nemotron3Config c = tinyNemotron3Config(true);
    writeNemotron3Model(dir.path(), c);
    const Nemotron3Models models = Nemotron3Models::load(c, dir.path());
    ASSERT_TRUE(models.preEncodeProjection());
    const Nemotron3StreamingState state = filledState(c, 1, 2);
    const std::vector<float> chunk = ramp(6 * 4, 0.2f);
    const Nemotron3Models::Output out = models.runSplit(chunk, 3, state, c);
    // 3 mel frames round up to 2 valid encoder frames. The embeddings are still returned for the
    // full chunk, computed from the six mel frames given, so they are compared before the valid
    // rows are picked.
    EXPECT_EQ(out.chunkLength, 2);
    const std::vector<float> embeddings = project(c, chunk);
    expectNear(out.chunkEmbeddings, embeddings, "embeddings");
    const int D = 4;
    // One cache row, two FIFO rows and two chunk rows make five packed rows.
    std::vector<float> packed(state.spkcache.begin(), state.spkcache.begin() + D);
    packed.insert(packed.end(), state.fifo.begin(), state.fifo.begin() + 2 * D);
    packed.insert(packed.end(), embeddings.begin(), embeddings.begin() + 2 * D);
    std::vector<float> preds = expectedPreds(c, packed);
    // A zero row that was not masked would give 0.5, so expecting exactly 0 here proves that the
    // mask reached the graph.
    preds.resize(static_cast<std::size_t>(c.packedFrames() * 2), 0.0f);  // masked rows
    expectNear(out.predictions, preds, "predictions");

    // With no valid chunk frame only the cache and FIFO rows stay valid.
    const Nemotron3Models::Output empty = models.runSplit(chunk, 0, state, c);
    EXPECT_EQ(empty.chunkLength, 0);
    // One cache and two FIFO rows fill rows 0 to 2. Row 2 is the last valid one and row 3 the
    // first masked one; the factor 2 is the number of speakers.
    EXPECT_GT(empty.predictions[2 * 2], 0.0f);
    EXPECT_EQ(empty.predictions[3 * 2], 0.0f);
}

TEST(Nemotron3Models, RefusesModelsWeightFilesAndGeometriesThatDoNotMatch) {
    struct Case {
        const char* what;
        bool split;
        // Runs after the model is written and may change the files or the configuration, so the
        // two disagree by the time of the load.
        void (*edit)(const fs::path& dir, Nemotron3Config& config);
        const char* message;
    };
    const Case cases[] = {
        {"no model", false, [](const fs::path& d, Nemotron3Config&) { fs::remove_all(d / "Tiny.mlmodelc"); },
         "Neither Tiny.mlmodelc nor its .mlpackage found at "},
        {"FIFO of another size", false, [](const fs::path&, Nemotron3Config& c) { c.fifoLen = 5; },
         "The model's \"fifo\" has shape [1, 3, 4], the configuration expects [1, 5, 4]."},
        {"longer chunk", false, [](const fs::path&, Nemotron3Config& c) { c.chunkLen = 3; }, "\"chunk\" has shape"},
        {"split cache of another size", true, [](const fs::path&, Nemotron3Config& c) { c.spkcacheLen = 6; },
         "\"packed\" has shape"},
        {"missing silence", false, [](const fs::path& d, Nemotron3Config&) { fs::remove(d / "learnable_sil_emb.bin"); },
         "Missing learnable_sil_emb.bin in "},
        {"short silence", false,
         [](const fs::path& d, Nemotron3Config& c) {
             // The last argument changes the file's size in bytes: 16 bytes less 4 leaves 3 whole
             // floats.
             testing::writeFloats(d / "learnable_sil_emb.bin", testing::tinySilenceEmbedding(c), -4);
         },
         "learnable_sil_emb.bin has 3 floats, expected 4"},
        {"short projection", true,
         [](const fs::path& d, Nemotron3Config& c) {
             // One byte less leaves 31 whole floats of the 32 that an 8 by 4 matrix needs.
             testing::writeFloats(d / "pre_encode_proj_t.bin", testing::tinyProjection(c), -1);
         },
         "Split-graph mode requires pre_encode_proj_t.bin ([8,4] fp32) in "},
        {"missing projection", true,
         [](const fs::path& d, Nemotron3Config&) { fs::remove(d / "pre_encode_proj_t.bin"); },
         "Split-graph mode requires"},
    };
    for (const Case& k : cases) {
        mlrt::testing::TempDir dir;
        Nemotron3Config config = tinyNemotron3Config(k.split);
        writeNemotron3Model(dir.path(), config);
        k.edit(dir.path(), config);
        try {
            (void)Nemotron3Models::load(config, dir.path());
            ADD_FAILURE() << k.what;
        } catch (const Nemotron3Error& e) {
            EXPECT_EQ(e.kind(), Nemotron3Error::Kind::modelLoadFailed) << k.what;
            EXPECT_THAT(e.detail(), HasSubstr(k.message)) << k.what;
        }
    }
    // Stray bytes after the last whole float are ignored; a monolithic
    // graph needs no projection file.
    mlrt::testing::TempDir dir;
    const Nemotron3Config config = tinyNemotron3Config();
    writeNemotron3Model(dir.path(), config);
    // Three extra bytes are less than one float, so the four values still read back unchanged.
    testing::writeFloats(dir.path() / "learnable_sil_emb.bin", testing::tinySilenceEmbedding(config), 3);
    EXPECT_EQ(Nemotron3Models::load(config, dir.path()).silenceEmbedding(), testing::tinySilenceEmbedding(config));
}

TEST(Nemotron3Models, FloatsReadPaddedAndFloat16ArraysDensely) {
    // The strides leave gaps: row 1 starts at element 16, so its values are 116 to 118 and the
    // padding between the rows must not appear in the result.
    mlrt::MultiArray padded({1, 2, 3}, mlrt::MultiArrayDataType::Float32, {32, 16, 1});
    for (int i = 0; i < 32; ++i) padded.dataAs<float>()[i] = 100.0f + static_cast<float>(i);
    EXPECT_EQ(Nemotron3Models::floats(padded), (std::vector<float>{100, 101, 102, 116, 117, 118}));
    mlrt::MultiArray half({2, 2}, mlrt::MultiArrayDataType::Float16);
    // Multiples of 0.5 this small are exact in Float16, which allows an exact comparison.
    for (int i = 0; i < 4; ++i) half.dataAs<std::uint16_t>()[i] = mlrt::floatToHalf(0.5f * static_cast<float>(i));
    EXPECT_EQ(Nemotron3Models::floats(half), (std::vector<float>{0, 0.5f, 1, 1.5f}));
    // Here the first index moves by 1 and the second by 2, so row 0 reads elements 0, 2 and 4. The
    // result follows the logical order, not the order in memory.
    mlrt::MultiArray transposed({2, 3}, mlrt::MultiArrayDataType::Float32, {1, 2});
    for (int i = 0; i < 6; ++i) transposed.dataAs<float>()[i] = static_cast<float>(i);
    EXPECT_EQ(Nemotron3Models::floats(transposed), (std::vector<float>{0, 2, 4, 1, 3, 5}));
}

}  // namespace
}  // namespace ossavin
