/*
 * Turns the input and output names of small generated models into ordered key lists and checks the
 * result. The discovery tests write a compiled program to a temporary folder, load it and hand its
 * description to a discover function, so the names and shapes come through the real loader.
 * Expected failures go through one helper that returns the exception text, which shows which check
 * fired. The fixed key scheme and the sort helpers are called directly, without a model.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ossavin/tts/pocket/pocket_tts_layer_keys.h"
#include "ossavin/tts/pocket/pocket_tts_mimi_keys.h"
#include "pocket_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using ModelKind = PocketTtsLayerKeys::ModelKind;
using testing::NamedShape;

// The description of a loaded program with these inputs and outputs.
mlrt::ModelDescription describe(const std::vector<NamedShape>& inputs, const std::vector<NamedShape>& outputs) {
    // The return value is built before dir goes out of scope, so the load finds its folder still
    // in place. Callers receive only the description and must not expect the files behind it to
    // exist.
    mlrt::testing::TempDir dir;
    const auto folder = testing::writeCompiledModel(dir.path() / "m.mlmodelc", testing::shapesProgram(inputs, outputs));
    return mlrt::Model::load(folder)->description();
}

// With sameNames the state outputs carry the names of their inputs; without it they are called
// var_N and can be paired by shape only.
mlrt::ModelDescription describeMimi(bool sameNames) {
    mlrt::testing::TempDir dir;
    const auto folder = testing::writeCompiledModel(dir.path() / "d.mlmodelc", testing::mimiDecoderProgram(sameNames));
    return mlrt::Model::load(folder)->description();
}

// Error has to be named by the caller, since it cannot be deduced. An exception of another type
// passes through and fails the test, and a run that returns normally gives "no error", which
// matches none of the expected messages.
template <class Error>
std::string failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const Error& error) {
        return error.what();
    }
    return "no error";
}

TEST(PocketTtsLayerKeys, DiscoversLayersInNumericOrderFromAnyOutputOrder) {
    // Listed backwards: cache 11 before 3 (and before 1), as text sorting would put them.
    auto outputs = testing::layerOutputs(6, true);
    std::reverse(outputs.begin(), outputs.end());
    const auto keys =
        PocketTtsLayerKeys::discover(describe({{"x", {1, 4}}}, outputs), ModelKind::flowLM, 6, "flowlm_step");
    // The numbers only give the order and need not be consecutive: layer 0 has cache 1 and layer 5
    // has cache 11. The index in the list is the layer, so entry 5 here must belong with
    // new_position_5 below.
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_cache_1_out", "new_cache_3_out", "new_cache_5_out",
                                                        "new_cache_7_out", "new_cache_9_out", "new_cache_11_out"}));
    EXPECT_EQ(keys.positionKeys.front(), "new_position_0");
    EXPECT_EQ(keys.positionKeys.back(), "new_position_5");
    EXPECT_EQ(keys.transformerOut, "hidden");
    EXPECT_EQ(keys.eosLogit, "eos");
    // These models have a single cache output per layer, so there is no second list; compare the
    // split caches of aneKeys.
    EXPECT_EQ(keys.vCacheKeys, std::nullopt);

    // A conditioner drops the two extra outputs even when it has them.
    const auto cond =
        PocketTtsLayerKeys::discover(describe({{"x", {1, 4}}}, outputs), ModelKind::conditioner, 6, "cond_prefill");
    EXPECT_EQ(cond.transformerOut, std::nullopt);
    EXPECT_EQ(cond.eosLogit, std::nullopt);
}

TEST(PocketTtsLayerKeys, NamesWithoutAKeySortLastInTextOrder) {
    // The keys are 10, 2 and 1 for the p names, which gives p1, p2, p10; "pos" and "abc" have no
    // number and follow alphabetically.
    std::vector<std::string> positions{"pos", "p10", "p2", "abc", "p1"};
    sortByNumericKey(positions, trailingNumber);
    EXPECT_EQ(positions, (std::vector<std::string>{"p1", "p2", "p10", "abc", "pos"}));
    EXPECT_EQ(trailingNumber("x\u0663"), std::nullopt);  // an Arabic-Indic digit
    // Twenty nines are beyond an unsigned 64-bit integer (about 1.8e19). Overflow gives no key,
    // not a wrapped or clamped one that would sort somewhere arbitrary.
    EXPECT_EQ(trailingNumber("x99999999999999999999"), std::nullopt);

    // The one-element outputs a, b and c stand in as the three positions, without which the count
    // check would fail before the order could be seen. In new_cache_3_k the number is followed by
    // a suffix, so a cache key is not simply a trailing number.
    const std::vector<NamedShape> outputs{{"new_cache_zeta", {2, 1, 512, 16, 64}},
                                          {"new_cache_alpha", {2, 1, 512, 16, 64}},
                                          {"new_cache_3_k", {2, 1, 512, 16, 64}},
                                          {"a", {1}},
                                          {"b", {1}},
                                          {"c", {1}}};
    const auto keys = PocketTtsLayerKeys::discover(describe({}, outputs), ModelKind::conditioner, 3, "cond_prefill");
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_cache_3_k", "new_cache_alpha", "new_cache_zeta"}));
}

TEST(PocketTtsLayerKeys, CountsAndMissingFlowLMOutputsFailInThatOrder) {
    using Error = PocketTtsLayerKeys::DiscoveryError;
    // Five caches beside six positions break both count rules; the message shows that the
    // comparison with the expected layer count comes first.
    auto missingCache = testing::layerOutputs(6, true);
    missingCache.erase(missingCache.begin());
    EXPECT_EQ(failure<Error>([&] {
                  PocketTtsLayerKeys::discover(describe({}, missingCache), ModelKind::flowLM, 6, "flowlm_step");
              }),
              "PocketTTS layer-key discovery on flowlm_step: expected 6 cache outputs, found 5");
    // The second entry is a position, so the caches still match the expected six and the check of
    // positions against caches is reached.
    auto missingPosition = testing::layerOutputs(6, true);
    missingPosition.erase(missingPosition.begin() + 1);
    EXPECT_EQ(failure<Error>([&] {
                  PocketTtsLayerKeys::discover(describe({}, missingPosition), ModelKind::flowLM, 6, "flowlm_step");
              }),
              "PocketTTS layer-key discovery on flowlm_step: 6 cache outputs but 5 position outputs");
    // The last entry is the eos output. Both counts hold, and the flags in the message tell which
    // of the two extra outputs was found.
    auto noEos = testing::layerOutputs(6, true);
    noEos.pop_back();
    EXPECT_EQ(
        failure<Error>([&] { PocketTtsLayerKeys::discover(describe({}, noEos), ModelKind::flowLM, 6, "flowlm_step"); }),
        "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
}

TEST(PocketTtsLayerKeys, NeuralEngineKeysFollowTheFixedScheme) {
    const auto keys = PocketTtsLayerKeys::aneKeys(2, ModelKind::flowLM);
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(keys.vCacheKeys, (std::vector<std::string>{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(keys.positionKeys, (std::vector<std::string>{"new_position0", "new_position1"}));
    EXPECT_EQ(keys.transformerOut, "transformer_out");
    EXPECT_EQ(keys.eosLogit, "is_eos");
    const auto none = PocketTtsLayerKeys::aneKeys(0, ModelKind::conditioner);
    // Reading through the optional is valid only if it is set, so zero layers must give an empty
    // list here and not nullopt.
    EXPECT_TRUE(none.cacheKeys.empty() && none.positionKeys.empty() && none.vCacheKeys->empty());
    EXPECT_EQ(none.transformerOut, std::nullopt);
}

TEST(PocketTtsMimiKeys, PairsStatesByNameOrByShapeInNumericOrder) {
    using Pair = PocketTtsMimiKeys::StatePair;
    const auto same = PocketTtsMimiKeys::discover(describeMimi(true));
    EXPECT_EQ(same.audioOutput, "audio_out");
    EXPECT_EQ(same.stateMapping, (std::vector<Pair>{{"attn0_cache", "attn0_cache"},
                                                    {"attn0_offset", "attn0_offset"},
                                                    {"conv0_prev", "conv0_prev"},
                                                    {"res0_conv0_prev", "res0_conv0_prev"}}));
    // The latent is an ordinary input, not a state carried from step to step, so it gets neither a
    // pair nor a shape entry.
    EXPECT_FALSE(same.stateShapes.contains("latent"));
    EXPECT_EQ(same.stateShapes.at("attn0_cache"), (std::vector<std::int64_t>{1, 8, 4}));

    // conv0_prev and res0_conv0_prev compete for var_9 and var_12: the earlier
    // state in the canonical order takes the smaller number.
    const auto renamed = PocketTtsMimiKeys::discover(describeMimi(false));
    // Text order would put var_12 before var_9 and swap the last two pairs. Their shapes are
    // equal, so no shape check could notice the swap.
    EXPECT_EQ(renamed.stateMapping, (std::vector<Pair>{{"attn0_cache", "var_7"},
                                                       {"attn0_offset", "var_8"},
                                                       {"conv0_prev", "var_9"},
                                                       {"res0_conv0_prev", "var_12"}}));
}

TEST(PocketTtsMimiKeys, MissingAudioOrUnmatchedStateFails) {
    using Error = PocketTtsMimiKeys::DiscoveryError;
    // The state does have a matching output here, so the missing audio output alone causes the
    // failure.
    EXPECT_EQ(failure<Error>([] {
                  PocketTtsMimiKeys::discover(
                      describe({{"latent", {1, 32, 1}}, {"conv0_prev", {1, 4, 2}}}, {{"var_1", {1, 4, 2}}}));
              }),
              "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
    // Shapes must agree in every dimension: var_1 differs from the state only in the last one, 3
    // against 2, and is not taken.
    EXPECT_EQ(failure<Error>([] {
                  PocketTtsMimiKeys::discover(describe({{"attn0_cache", {1, 512, 2}}, {"unlisted", {3}}},
                                                       {{"audio", {1, 1, 1920}}, {"var_1", {1, 512, 3}}}));
              }),
              "PocketTTS Mimi decoder: no output of shape [1, 512, 2] for state input 'attn0_cache'");
}

}  // namespace
}  // namespace ossavin
