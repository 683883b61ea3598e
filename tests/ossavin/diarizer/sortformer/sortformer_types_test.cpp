/*
 * Checks the settings, streaming state, error texts and feature loader that a streaming diarizer
 * starts from. The settings come first: their limits decide what is clamped or refused, and their
 * sizes decide how much the state reserves and where the loader cuts mel frames into overlapping
 * chunks. The expected numbers are written out, so changing the default preset shows up in the
 * size, capacity and chunk checks together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ossavin/diarizer/sortformer/sortformer_types.h"

namespace ossavin {
namespace {

using ModelNames::Sortformer::ModelPrecision;

// The chunk length has a floor of 1, and a cache of 10 is raised to 16. The period is held between
// the chunk length and the FIFO plus one chunk: with chunk 6 and FIFO 40, a period of 100 becomes
// 46 and a period of 2 becomes 6.
TEST(SortformerSettings, TheInitializerClampsChunkCacheAndPeriod) {
    struct Case {
        int chunkLen, fifoLen, spkcacheLen, period;
        int wantChunk, wantCache, wantPeriod;
    };
    const Case cases[] = {
        {0, 40, 188, 31, 1, 188, 31},  {-3, 40, 188, 31, 1, 188, 31}, {6, 40, 10, 31, 6, 16, 31},
        {6, 40, 188, 100, 6, 188, 46}, {6, 40, 188, 2, 6, 188, 6},
    };
    for (const Case& c : cases) {
        const auto config = SortformerSettings::make(std::nullopt, ModelPrecision::fp16, c.chunkLen, 1, 7, c.fifoLen,
                                                     c.spkcacheLen, c.period);
        EXPECT_EQ(config.chunkLen, c.wantChunk);
        EXPECT_EQ(config.spkcacheLen, c.wantCache);
        EXPECT_EQ(config.spkcacheUpdatePeriod, c.wantPeriod);
    }
}

TEST(SortformerSettings, PresetsDerivedSizesAndCompatibility) {
    const auto d = SortformerSettings::defaults();
    EXPECT_EQ(d, SortformerSettings::fastV2_1());
    // One output frame spans 8 mel frames, so 112 is (1 left + 6 core + 7 right) × 8, and the 48
    // below is the core alone.
    EXPECT_EQ(SortformerSettings::chunkMelFrames(d), 112);
    EXPECT_EQ(SortformerSettings::coreFrames(d), 48);
    EXPECT_EQ(SortformerSettings::chunkMelFrames(SortformerSettings::efficientV2_1()), 264);
    EXPECT_EQ(SortformerSettings::chunkMelFrames(SortformerSettings::highContextV2_1()), 3048);
    EXPECT_EQ(SortformerSettings::balancedV2().fifoLen, 188);
    EXPECT_EQ(SortformerSettings::balancedV2().spkcacheUpdatePeriod, 144);
    EXPECT_FLOAT_EQ(SortformerSettings::frameDurationSeconds(d), 0.08f);
    EXPECT_FALSE(SortformerSettings::isCompatible(SortformerSettings::fastV2(), SortformerSettings::efficientV2_1()));
    EXPECT_TRUE(SortformerSettings::isCompatible(SortformerSettings::fastV2(), SortformerSettings::fastV2_1()));
    auto other = d;
    // Compatibility ignores the period and the silence threshold, although both change the
    // settings' values.
    other.spkcacheUpdatePeriod = 7;
    other.silenceThreshold = 0.9f;
    EXPECT_TRUE(SortformerSettings::isCompatible(d, other));
}

TEST(SortformerSettings, AbsurdGeometryIsRefusedBeforeAllocation) {
    for (auto change : std::vector<void (*)(SortformerConfig&)>{[](SortformerConfig& c) { c.fifoLen = 0; },
                                                                [](SortformerConfig& c) { c.chunkLen = 1 << 20; },
                                                                [](SortformerConfig& c) { c.chunkRightContext = -1; },
                                                                [](SortformerConfig& c) { c.preEncoderDims = 3; }}) {
        auto config = SortformerSettings::defaults();
        change(config);
        try {
            SortformerSettings::validate(config);
            ADD_FAILURE() << "accepted";
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.kind(), SortformerError::Kind::configurationError);
        }
    }
    EXPECT_NO_THROW(SortformerSettings::validate(SortformerSettings::highContextV2_1()));
}

TEST(SortformerStreamingState, FreshAndCleanedUp) {
    SortformerStreamingState state(SortformerSettings::defaults());
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    // Room for a full cache of 188 frames plus the 31 that one period moves in before compression
    // shrinks it again.
    EXPECT_GE(state.spkcache.capacity(), (188u + 31u) * 512u);
    state.fifoPreds.emplace(4, 1.0f);
    state.cleanup();
    EXPECT_TRUE(state.meanSilenceEmbedding.empty());
    EXPECT_FALSE(state.fifoPreds);
    StreamingUpdateResult result{std::vector<float>(20), {}, 4};
    EXPECT_EQ(result.confirmedFrameCount(), 5);
}

TEST(SortformerError, Descriptions) {
    EXPECT_STREQ(SortformerError::insufficientChunkLength("abc").what(), "Insufficient chunk length: abc");
    EXPECT_STREQ(SortformerError::notInitialized().what(),
                 "Sortformer diarizer not initialized. Call initialize() first.");
}

TEST(SortformerFeatureLoader, ChunksCarryContextAndNeedTheirWholeRightContext) {
    const auto config = SortformerSettings::defaults();
    // 2 s: 201 mel frames, three full chunks (48-frame cores, 56 frames of look-ahead).
    std::vector<float> audio(32000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    SortformerFeatureLoader loader(config, audio);
    EXPECT_EQ(loader.featLength, 201);
    // A chunk counts when its 48-frame core and the 56 frames after it exist. The third ends at
    // 144 + 56 = 200, within 201; a fourth would need 248.
    EXPECT_EQ(loader.numChunks, 3);
    auto first = loader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->leftOffset, 0);
    EXPECT_EQ(first->chunkFeatures.size(), 104u * 128u);
    EXPECT_EQ(first->chunkLength, 104);
    auto second = loader.next();
    ASSERT_TRUE(second);
    // The second core starts at mel frame 48 and takes 8 frames of left context, so its features
    // begin at frame 40 and span 8 + 48 + 56 = 112. The first chunk has nothing to its left and
    // stays at 104.
    EXPECT_EQ(second->leftOffset, 8);
    EXPECT_EQ(second->chunkLength, 112);
    EXPECT_EQ(second->chunkFeatures[0], loader.featSeq[40 * 128]);
    int more = 0;
    while (loader.next()) ++more;
    EXPECT_EQ(more, 1);

    SortformerFeatureLoader tooShort(config, std::vector<float>(16000, 0.01f));
    EXPECT_EQ(tooShort.numChunks, 0);
    EXPECT_FALSE(tooShort.next().has_value() && tooShort.featLength < 104);
}

}  // namespace
}  // namespace ossavin
