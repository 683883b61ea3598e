/*
 * Checks the language, placement, compute-unit and error values of Pocket TTS against literal
 * expectations. Raw strings are parsed into enum values and turned back, unit presets are resolved
 * under a placement and compared as four-stage results, and errors are read through their text,
 * domain, kind and payload. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "ossavin/tts/pocket/pocket_tts_types.h"

namespace ossavin {
namespace {

using U = mlrt::ComputeUnits;

TEST(PocketTtsTypes, LanguagesAndPlacementsMatchTheirRawValuesExactly) {
    EXPECT_EQ(pocketTtsLanguageFromRawValue("french_24l"), PocketTtsLanguage::french24L);
    // Matching allows no case folding and no partial names; an unmatched string gives nullopt, not
    // a default language.
    for (const char* unknown : {"french", "English", "german_24L", ""})
        EXPECT_EQ(pocketTtsLanguageFromRawValue(unknown), std::nullopt) << unknown;
    for (auto language : allPocketTtsLanguages) {
        EXPECT_EQ(pocketTtsLanguageFromRawValue(rawValue(language)), language);
        EXPECT_EQ(repoSubdirectory(language), "v2.1/" + std::string(rawValue(language)));
        // The layer count must agree with the suffix of the raw value: french_24l means 24, a name
        // without the suffix means 6.
        EXPECT_EQ(transformerLayers(language), rawValue(language).ends_with("_24l") ? 24 : 6);
    }
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("aneState"), std::nullopt);
}

TEST(PocketTtsTypes, ResolvedUnitsFillOnlyAbsentStagesWithThePlacementDefaults) {
    using R = PocketTtsComputeUnits::Resolved;
    struct Case {
        PocketTtsComputeUnits units;
        PocketTtsModelPlacement placement;
        R expected;
    };
    // The default preset differs between placements only in its second stage. The
    // avoidNeuralEngine and uniform presets keep their own second stage under ane, which shows
    // that a stage already set wins over the placement.
    const Case cases[] = {
        {PocketTtsComputeUnits::defaultUnits(),
         PocketTtsModelPlacement::ane,
         {U::all, U::cpuAndNeuralEngine, U::all, U::cpuOnly}},
        {PocketTtsComputeUnits::defaultUnits(), PocketTtsModelPlacement::gpu, {U::all, U::all, U::all, U::cpuOnly}},
        {PocketTtsComputeUnits::defaultUnits(),
         PocketTtsModelPlacement::aneState,
         {U::all, U::all, U::all, U::cpuOnly}},
        {PocketTtsComputeUnits::avoidNeuralEngine(),
         PocketTtsModelPlacement::ane,
         {U::cpuAndGPU, U::cpuAndGPU, U::cpuAndGPU, U::cpuOnly}},
        {PocketTtsComputeUnits::uniform(U::cpuOnly),
         PocketTtsModelPlacement::ane,
         {U::cpuOnly, U::cpuOnly, U::cpuOnly, U::cpuOnly}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.units.resolved(c.placement), c.expected);
}

TEST(PocketTtsTypes, LabelsAndErrorTexts) {
    EXPECT_STREQ(mlrt::toString(U::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // 7 is forced in by a cast to reach the fallback label for values outside the known ones.
    EXPECT_STREQ(mlrt::toString(static_cast<U>(7)), "unknown");
    EXPECT_STREQ(PocketTTSError::modelNotFound("x").what(), "Model x not found");
    EXPECT_STREQ(PocketTTSError::downloadFailed("").what(), "Download failed: ");
    const PocketTTSError error = PocketTTSError::processingFailed("p");
    EXPECT_EQ(error.domain(), "Ossavin.PocketTTSError");
    EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
    EXPECT_EQ(error.payload(), "p");
    EXPECT_EQ(TTSError::corruptedModel("k").domain(), "Ossavin.TTSError");
}

}  // namespace
}  // namespace ossavin
