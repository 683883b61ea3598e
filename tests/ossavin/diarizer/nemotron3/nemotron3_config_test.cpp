/*
 * Checks the Nemotron 3 diarizer's configuration, its initial streaming state and its error texts
 * without loading a model. Named presets are compared with the static ones, and their derived
 * sizes are pinned to fixed numbers. Validation is tried on broken variants of a working preset.
 * The state test then shows how the sizes of one preset determine the buffers that streaming
 * starts with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ossavin/diarizer/nemotron3/nemotron3_config.h"

namespace ossavin {
namespace {

TEST(Nemotron3Config, PresetsByNameMatchTheStaticPresetsAndDeriveTheirSizes) {
    struct Case {
        const char* name;
        Nemotron3Config expected;
    };
    const Case cases[] = {
        {"offline", Nemotron3Config::offline()}, {"low", Nemotron3Config::low()},
        {"verylow", Nemotron3Config::veryLow()}, {"ultra", Nemotron3Config::ultraLow()},
        {"fast", Nemotron3Config::fast()},       {"efficient", Nemotron3Config::efficient()},
        {"fast24", Nemotron3Config::fast24()},   {"fast32", Nemotron3Config::fast32()},
        {"fast128", Nemotron3Config::fast128()},
    };
    for (const Case& c : cases) {
        auto found = Nemotron3Config::preset(c.name);
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(*found, c.expected) << c.name;
        EXPECT_EQ(found->hubSubdirectory(), "monolithic") << c.name;
        EXPECT_NO_THROW(found->validate()) << c.name;
        // Passing the same eight values through the constructor must give an equal configuration,
        // so a preset cannot differ from a hand-built one in some further compared field.
        const Nemotron3Config rebuilt(found->chunkLen, found->chunkLeftContext, found->chunkRightContext,
                                      found->fifoLen, found->spkcacheLen, found->spkcacheUpdatePeriod,
                                      found->modelFileName, found->splitGraph);
        EXPECT_EQ(rebuilt, *found) << c.name;
    }
    const Nemotron3Config low = Nemotron3Config::low();
    EXPECT_EQ(low.chunkEncFrames(), 13);
    // 13 encoder frames × 8 mel frames each make 104.
    EXPECT_EQ(low.chunkMelFrames(), 104);
    EXPECT_DOUBLE_EQ(low.chunkSeconds(), 0.72);
    EXPECT_DOUBLE_EQ(low.latencySeconds(), 1.04);
    // Equals 13 + 264 + 264: the chunk's encoder frames plus the speaker cache and the fifo, which
    // have the same size in this preset.
    EXPECT_EQ(low.packedFrames(), 541);
    EXPECT_EQ(Nemotron3Config::fast().packedFrames(), 317);
    EXPECT_EQ(Nemotron3Config::offline().chunkEncFrames(), 380);
    EXPECT_DOUBLE_EQ(Nemotron3Config::offline().chunkSeconds(), 27.2);
    EXPECT_EQ(low.modelFileName, "Nemotron3Diarizer_low.mlmodelc");
    EXPECT_EQ(low.spkcacheLen, 264);
    EXPECT_EQ(low.spkcacheUpdatePeriod, 222);

    Nemotron3Config odd = low;
    odd.subsamplingFactor = 4;
    odd.upsampleFactor = 2;
    EXPECT_EQ(odd.outputFrameSeconds(), 0.01f);
}

TEST(Nemotron3Config, PresetNamesAreExactAndInt8SuffixesRenameTheModelFile) {
    // Lookup neither folds case nor trims blanks. The -int8 suffix needs a known preset in front
    // of it, so it fails both on its own and after an unknown name.
    for (const char* name : {"Low", "very-low", "veryLow", "ultraLow", " fast", "fast ", "-int8", "nothing-int8", ""})
        EXPECT_FALSE(Nemotron3Config::preset(name)) << name;

    auto split = Nemotron3Config::preset("c128-split");
    ASSERT_TRUE(split);
    EXPECT_TRUE(split->splitGraph);
    // Split presets live in another hub folder than the monolithic ones checked above, so the flag
    // and the folder have to agree.
    EXPECT_EQ(split->hubSubdirectory(), "split");
    EXPECT_EQ(split->chunkLen, 128);

    auto int8 = Nemotron3Config::preset("fast-int8");
    ASSERT_TRUE(int8);
    // The suffix goes in front of the file extension and leaves the streaming sizes as they were,
    // which the chunk length of 9 confirms.
    EXPECT_EQ(int8->modelFileName, "Nemotron3Diarizer_fast_int8.mlmodelc");
    EXPECT_EQ(int8->chunkLen, 9);
    auto twice = Nemotron3Config::preset("fast32-split-int8-int8");
    ASSERT_TRUE(twice);
    // Each suffix is applied on top of the name before it, so two of them add _int8 twice, and the
    // base preset's split flag survives.
    EXPECT_EQ(twice->modelFileName, "Nemotron3Diarizer_s32_split_int8_int8.mlmodelc");
    EXPECT_TRUE(twice->splitGraph);
}

TEST(Nemotron3Config, ValidationRefusesConfigurationsTheDiarizerCannotRun) {
    struct Case {
        const char* what;
        void (*edit)(Nemotron3Config&);
    };
    // Each case edits one field of the valid fast preset, so a refusal can be traced to that
    // field. The NaN case matters because every ordered comparison with NaN is false, so a check
    // written as "below the minimum" would let it through.
    const Case cases[] = {
        {"empty chunk", [](Nemotron3Config& c) { c.chunkLen = 0; }},
        {"negative context", [](Nemotron3Config& c) { c.chunkRightContext = -1; }},
        {"negative fifo", [](Nemotron3Config& c) { c.fifoLen = -1; }},
        {"huge chunk", [](Nemotron3Config& c) { c.chunkLen = Nemotron3Config::maxFrames + 1; }},
        {"cache too small for silence slots", [](Nemotron3Config& c) { c.spkcacheLen = 8; }},
        {"no speakers", [](Nemotron3Config& c) { c.numSpeakers = 0; }},
        {"nan floor", [](Nemotron3Config& c) { c.predScoreThreshold = std::nanf(""); }},
    };
    for (const Case& c : cases) {
        Nemotron3Config config = Nemotron3Config::fast();
        c.edit(config);
        try {
            config.validate();
            // Reached only when validate() returns normally; the loop then goes on to the
            // remaining cases.
            ADD_FAILURE() << c.what;
        } catch (const Nemotron3Error& e) {
            EXPECT_EQ(e.kind(), Nemotron3Error::Kind::invalidState) << c.what;
        }
    }
}

TEST(Nemotron3StreamingState, StartsEmptyAtTheConfiguredSizes) {
    const Nemotron3StreamingState state(Nemotron3Config::low());
    // 264 cache slots × 512 values give 135168, and 264 × 8 predictions give 2112.
    EXPECT_EQ(state.spkcache.size(), 135168u);
    EXPECT_EQ(state.fifo.size(), 135168u);
    EXPECT_EQ(state.spkcachePreds.size(), 2112u);
    EXPECT_EQ(state.fifoPreds.size(), 2112u);
    for (const auto* array : {&state.spkcache, &state.fifo, &state.spkcachePreds, &state.fifoPreds})
        for (float v : *array) ASSERT_EQ(v, 0.0f);
    // The arrays have their full size from the start, so the lengths, not the array sizes, tell
    // how many slots are in use.
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_FALSE(state.spkcacheCompressed);
}

TEST(Nemotron3Error, DescriptionIsThePrefixFollowedByTheDetail) {
    EXPECT_EQ(std::string(Nemotron3Error::invalidState("t").what()), "Invalid Nemotron 3 diarization state: t");
    EXPECT_EQ(std::string(Nemotron3Error::modelLoadFailed("x y").what()),
              "Failed to load Nemotron 3 diarization model: x y");
    // An empty detail still leaves the prefix with its colon and trailing space.
    EXPECT_EQ(std::string(Nemotron3Error::inferenceFailed("").what()), "Nemotron 3 diarization inference failed: ");
    EXPECT_EQ(Nemotron3Error::inferenceFailed("z").kind(), Nemotron3Error::Kind::inferenceFailed);
}

}  // namespace
}  // namespace ossavin
