/*
 * Checks the small helpers around model prediction: feature providers that pass one model's output
 * to the next, the default configuration and models folder, and the choice of the best token per
 * frame. The provider tests compare storage, because a copied array would hold equal values and go
 * unnoticed. A provider that can't be built, for lack of features or of the named output, is
 * reported as a null pointer and not as an exception.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "mlrt/array/half.h"
#include "ossavin/ml/logits_argmax.h"
#include "ossavin/ml/ml_model_configuration_utils.h"
#include "ossavin/ml/zero_copy_feature_provider.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using mlrt::FeatureValue;
using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

// The relu turns {-1, 2, 3} into {0, 2, 3}, and the second model doubles that to {0, 4, 6}. The
// models disagree on the name, so the chain offers the output "y" as "a" and no longer answers to
// "y".
TEST(ZeroCopyFeatureProvider, ChainsOneModelsOutputIntoTheNextWithoutCopying) {
    EXPECT_EQ(ZeroCopyFeatureProvider::create({}), nullptr);
    mlrt::testing::ProgramRunner first(
        mlrt::testing::program("tensor<fp32, [3]> x", "tensor<fp32, [3]> y = relu(x = x);", "y"));
    mlrt::testing::ProgramRunner second(
        mlrt::testing::program("tensor<fp32, [3]> a", "tensor<fp32, [3]> b = mul(x = a, y = fp32(0x1p+1));", "b"));
    auto in = ZeroCopyFeatureProvider::create({{"x", FeatureValue(mlrt::testing::makeArray({3}, {-1, 2, 3}))}});
    auto out1 = compatPrediction(*first.model(), *in);
    auto chained = ZeroCopyFeatureProvider::chain(*out1, "y", "a");
    ASSERT_NE(chained, nullptr);
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"a"}));
    EXPECT_TRUE(
        chained->featureValue("a")->multiArrayValue().sharesStorageWith(out1->featureValue("y")->multiArrayValue()));
    auto out2 = compatPrediction(*second.model(), *chained);
    EXPECT_EQ(mlrt::testing::values(out2->featureValue("b")->multiArrayValue()), (std::vector<double>{0, 4, 6}));
    EXPECT_EQ(ZeroCopyFeatureProvider::chain(*out1, "missing", "a"), nullptr);
    EXPECT_FALSE(chained->featureValue("y").has_value());
}

TEST(ZeroCopyDiarizerFeatureProvider, ChainWithAdditionalFeaturesAndBatches) {
    MultiArray w({4}, MultiArrayDataType::Float32), m({4}, MultiArrayDataType::Float32),
        extra({1}, MultiArrayDataType::Float32);
    auto source = ZeroCopyDiarizerFeatureProvider::create({{"out", FeatureValue(w)}});
    // The additional features hold a "waveform" of their own, which makes the name clash with the
    // chained output.
    auto chained = ZeroCopyDiarizerFeatureProvider::chain(
        *source, "out", "waveform", {{"waveform", FeatureValue(m)}, {"extra", FeatureValue(extra)}});
    ASSERT_NE(chained, nullptr);
    EXPECT_TRUE(chained->featureValue("waveform")->multiArrayValue().sharesStorageWith(w));  // the chained value wins
    EXPECT_TRUE(chained->featureValue("extra").has_value());
    EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(*source, "nope", "waveform", {}), nullptr);
    // Waveforms and masks are paired by position and the surplus waveform is dropped, so 3 and 2
    // arrays give 2 providers.
    auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider({w, w, w}, {m, m});
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
    EXPECT_TRUE(batch[1]->featureValue("mask")->multiArrayValue().sharesStorageWith(m));
}

TEST(MLModelConfigurationUtils, ConfigurationAndModelsFolder) {
    auto c = MLModelConfigurationUtils::defaultConfiguration(mlrt::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(c.computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
    // A fixed map keeps the result independent of the machine's own variables. Both are set, which
    // shows that XDG_DATA_HOME goes before HOME.
    auto env = base::fs::Environment::fromMap({{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}});
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt, env),
              std::filesystem::path("/data/Ossavin/Models"));
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3, env),
              std::filesystem::path("/data/Ossavin/Models") / folderName(Repo::parakeetV3));
    // Asking for the folder only computes its path and creates nothing on disk.
    EXPECT_FALSE(std::filesystem::exists("/data/Ossavin"));
}

// Frame 0 has its largest value 3 at tokens 1 and 3, and the lower index wins; frame 1 is one tie
// and gives 0. Frame 2 is all negative, so a search that began with a maximum of 0 would miss its
// -1 at token 1.
TEST(LogitsArgmax, PicksTheFirstLargestValuePerFrame) {
    // [1, 3 frames, 4 tokens] in the aligned layout: frames 16 elements apart.
    std::vector<std::vector<float>> frames = {{0, 3, 1, 3}, {2, 2, 2, 2}, {-5, -1, -2, -9}};
    for (auto type : {MultiArrayDataType::Float32, MultiArrayDataType::Float16}) {
        // Only 4 of the 16 elements in a frame's stride are tokens. Stepping by the token count
        // would read padding as frame 1.
        MultiArray logits({1, 3, 4}, type, {48, 16, 1});
        for (int f = 0; f < 3; ++f)
            for (int v = 0; v < 4; ++v) logits.setValue({0, f, v}, frames[f][v]);
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logits, 3), (std::vector<int>{1, 0, 1}));
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logits, 0), std::vector<int>{});
        // Asking for more frames than the storage holds stops at its end.
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(logits, 10).size(), 3u);
    }
}

}  // namespace
}  // namespace ossavin
