/*
 * Runs the embedding extractor on two tiny models written as program text, simple enough that the
 * expected numbers can be worked out by hand. Samples go through the first model, which squares
 * them in frames, and its output goes with a row of frame weights into the second, which returns a
 * weighted sum and the sum of the weights. The fixture builds a matching pair for each of its
 * tests, and the builders can rename a feature to make a model the extractor must refuse. Shape
 * resolution is checked apart from this, on hand-made feature descriptions without a model.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ossavin/diarizer/offline/offline_diarizer_config.h"
#include "ossavin/diarizer/offline/offline_embedding_extractor.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A tiny FBANK model: 1600 samples in 10 frames of 160, each sample squared.
std::shared_ptr<mlrt::Model> namedFbankModel(const fs::path& folder, const std::string& input = "audio",
                                             const std::string& output = "fbank_features") {
    // The names go straight into the program text, so a changed name still gives a model that
    // loads but lacks the feature the extractor looks for. The body's own name `frames` must not
    // be passed in.
    const std::string body =
        "tensor<fp32, [1, 10, 160]> frames = reshape(shape = tensor<int32, [3]>([1, 10, 160]), x = " + input +
        ");\n"
        "tensor<fp32, [1, 10, 160]> " +
        output + " = mul(x = frames, y = frames);\n";
    return mlrt::Model::load(mlrt::testing::writeModelFolder(
        folder, mlrt::testing::program("tensor<fp32, [1, 1, 1600]> " + input, body, output)));
}

// A tiny embedding model: [Σ w_f · mean(features_f), Σ w_f].
std::shared_ptr<mlrt::Model> namedEmbeddingModel(const fs::path& folder, const std::string& features = "fbank_features",
                                                 const std::string& weights = "weights",
                                                 const std::string& output = "embedding") {
    // Averaging over axis 2 turns [1, 10, 160] into one value per frame. Both sums keep their
    // dimension and stay [1, 1], which is what lets concat join them along axis 1 into [1, 2]. The
    // names passed in must differ from e, we, s and n, which the body defines itself.
    const std::string body =
        "tensor<fp32, [1, 10]> e = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(false), x = " +
        features +
        ");\n"
        "tensor<fp32, [1, 10]> we = mul(x = " +
        weights +
        ", y = e);\n"
        "tensor<fp32, [1, 1]> s = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = we);\n"
        "tensor<fp32, [1, 1]> n = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = " +
        weights +
        ");\n"
        "tensor<fp32, [1, 2]> " +
        output + " = concat(axis = int32(1), values = (s, n));\n";
    return mlrt::Model::load(mlrt::testing::writeModelFolder(
        folder, mlrt::testing::program("tensor<fp32, [1, 10, 160]> " + features + ", tensor<fp32, [1, 10]> " + weights,
                                       body, output)));
}

struct OfflineExtractorFixture : ::testing::Test {
    // Declared first because the two initializers below use its path, and members are initialized
    // in order of declaration.
    mlrt::testing::TempDir dir;
    std::shared_ptr<mlrt::Model> fbank = namedFbankModel(dir.path() / "f.mlmodelc");
    std::shared_ptr<mlrt::Model> embedding = namedEmbeddingModel(dir.path() / "e.mlmodelc");
};

TEST_F(OfflineExtractorFixture, ReadsShapesFromTheModelsAndClampsTheBatch) {
    const OfflineEmbeddingExtractor x(fbank, embedding, {16000, 64});
    EXPECT_EQ(x.fbankInputShape(), (mlrt::Shape{1, 1, 1600}));
    EXPECT_EQ(x.audioSampleCount(), 1600);
    EXPECT_EQ(x.weightInputShape(), (mlrt::Shape{1, 10}));
    EXPECT_EQ(x.weightFrameCount(), 10);
    // The requested batch of 64 is cut to 32, and the 0 in the next check is raised to 1.
    EXPECT_EQ(x.modelBatchLimit(), 32);
    EXPECT_EQ(OfflineEmbeddingExtractor(fbank, embedding, {16000, 0}).modelBatchLimit(), 1);
    // The count is the smaller of the window and the model's input: 800 here, but 1600 for the
    // 16000-sample window above.
    EXPECT_EQ(OfflineEmbeddingExtractor(fbank, embedding, {800, 5}).audioSampleCount(), 800);
}

TEST_F(OfflineExtractorFixture, RefusesModelsWithoutTheirFeatures) {
    // Each case renames one feature and takes the other model from the fixture, so exactly one
    // name is missing and the message can be compared whole. The folders avoid f and e, which hold
    // the fixture's models.
    const struct {
        const char* name;
        std::shared_ptr<mlrt::Model> fbank, embedding;
        const char* message;
    } cases[] = {
        {"fbank input", namedFbankModel(dir.path() / "a.mlmodelc", "samples"), embedding,
         "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {"fbank output", namedFbankModel(dir.path() / "b.mlmodelc", "audio", "bank"), embedding,
         "FBANK model missing `fbank_features` multiarray output"},
        {"embedding features", fbank, namedEmbeddingModel(dir.path() / "c.mlmodelc", "feats"),
         "Embedding model missing `fbank_features` multiarray input"},
        {"weights", fbank, namedEmbeddingModel(dir.path() / "d.mlmodelc", "fbank_features", "mask"),
         "Embedding model missing `weights` multiarray input"},
        {"embedding output", fbank,
         namedEmbeddingModel(dir.path() / "g.mlmodelc", "fbank_features", "weights", "vector"),
         "Embedding model missing `embedding` multiarray output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The check belongs to the constructor, so a wrong model is refused before any audio
            // is prepared.
            OfflineEmbeddingExtractor(c.fbank, c.embedding, {});
            ADD_FAILURE() << "expected an error";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Processing failed: ") + c.message);
        }
    }
}

TEST(OfflineEmbeddingExtractor, ShapesFromConstraintsFallBackPerDimension) {
    using Kind = mlrt::ShapeConstraint::Kind;
    // A description with no shape at all: the fallback is used whole, and the hint is 0
    // dimensions.
    mlrt::FeatureDescription bare;
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(&bare, 589), 589);
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(nullptr, 7), 7);
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(bare), 0u);
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(bare, {1, 589}), (mlrt::Shape{1, 589}));

    mlrt::FeatureDescription flexible;
    // A dimension of 0 counts as unknown. It takes the fallback at the same position, 80000, and
    // it does not turn the element count into 0.
    flexible.shape = {1, 160000, 0};
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(&flexible, 5), 160000);
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(flexible, {1, 1, 80000}), (mlrt::Shape{1, 160000, 80000}));

    mlrt::FeatureDescription enumerated;
    enumerated.shape = {1, 4};
    enumerated.shapeConstraint.kind = Kind::enumerated;
    // The enumerated shape goes before the plain {1, 4}: the hint is 3 dimensions, not 2. Its
    // middle 0 is filled from position 1 of the fallback, giving {2, 5, 9}.
    enumerated.shapeConstraint.enumeratedShapes = {{2, 0, 9}};
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(enumerated), 3u);
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(enumerated, {1, 5}), (mlrt::Shape{2, 5, 9}));

    mlrt::FeatureDescription ranged;
    ranged.shapeConstraint.kind = Kind::range;
    // The first number of each pair is used when it is positive. The 0 falls back to 6, and the 3
    // stands although the fallback has no second entry.
    ranged.shapeConstraint.sizeRanges = {{0, 4}, {3, -1}};
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(ranged), 2u);
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(ranged, {6}), (mlrt::Shape{6, 3}));
    // With neither a usable dimension nor a fallback, the result is 1, so no dimension is left at
    // zero or below.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(mlrt::Shape{0, -2}, {}), (mlrt::Shape{1, 1}));
}

TEST_F(OfflineExtractorFixture, PreparesRunsInBatchesAndEmbeds) {
    const OfflineEmbeddingExtractor x(fbank, embedding, {1200, 8});
    // Only the first 1200 samples (the window) are copied; a short chunk leaves zeros.
    const std::vector<float> ones(2000, 1.0f);
    // Of the 2000 samples offered, 1200 are copied; the rest of the model's 1600 stays zero.
    const auto full = x.prepareFbankInput(ones.data(), 2000);
    EXPECT_EQ(full.value(1199), 1.0);
    EXPECT_EQ(full.value(1200), 0.0);
    const auto part = x.prepareFbankInput(ones.data(), 100);
    EXPECT_EQ(part.value(99), 1.0);
    EXPECT_EQ(part.value(100), 0.0);
    // A negative count copies nothing instead of being taken for a huge length.
    EXPECT_EQ(x.prepareFbankInput(ones.data(), -4).value(0), 0.0);

    EXPECT_TRUE(x.runFbankBatch({}).empty());
    std::vector<float> twos(1600, 2.0f);
    // Three different inputs in one call show that results keep the input order: the twos, in the
    // middle, come back as 2 * 2 = 4, and the short chunk is still zero from sample 100 on.
    const auto batch = x.runFbankBatch({part, x.prepareFbankInput(twos.data(), 1600), full});
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[1].shape(), (mlrt::Shape{1, 10, 160}));
    EXPECT_EQ(batch[1].value(0), 4.0);
    EXPECT_EQ(batch[0].value(100), 0.0);

    std::vector<float> weights(12, 0.0f);
    weights[0] = 1;
    weights[9] = 0.5f;
    weights[11] = 7;  // beyond the model's 10 frames: not copied
    // Frame 0 holds only fours and has weight 1; frame 9 covers samples 1440 to 1599, which are
    // zero, and has weight 0.5. The first value is therefore 1 * 4 + 0.5 * 0 = 4 and the second 1
    // + 0.5 = 1.5. Had the weight of 7 been counted, the second would be 8.5.
    const auto e =
        x.runEmbeddingModel(x.runFbankModel(x.prepareFbankInput(twos.data(), 1600)), x.prepareWeightsInput(weights));
    // Frame 9 lies beyond the 1200-sample window, so its weight meets zeros.
    EXPECT_EQ(e, (std::vector<float>{4.0f, 1.5f}));
    EXPECT_NO_THROW(x.performEmbeddingWarmup());
}

}  // namespace
}  // namespace ossavin
