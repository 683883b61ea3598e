#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nemotron3_model_writer.h"
#include "ossavin/diarizer/nemotron3/nemotron3_state_updater.h"

namespace ossavin {
namespace {

using testing::tinyNemotron3Config;

// Model output for one chunk of a state: predictions and 10 ms predictions
// whose every value names its row (row + 0.001 × speaker, scaled into
// [0, 1)), and chunk embeddings whose values name their row.
struct ChunkOutput {
    std::vector<float> predictions, highRes, embeddings;
};

ChunkOutput outputFor(const Nemotron3Config& c, const Nemotron3StreamingState& state, float value = -1) {
    const std::int64_t rows = state.spkcacheLength + state.fifoLength + c.chunkEncFrames();
    ChunkOutput out;
    for (std::int64_t r = 0; r < rows; ++r)
        for (int s = 0; s < c.numSpeakers; ++s) out.predictions.push_back(value >= 0 ? value : 0.001f * r);
    for (std::int64_t r = 0; r < rows * c.upsampleFactor; ++r)
        for (int s = 0; s < c.numSpeakers; ++s) out.highRes.push_back(0.0001f * static_cast<float>(r * 10 + s));
    for (std::int64_t r = 0; r < c.chunkEncFrames(); ++r)
        for (int d = 0; d < c.preEncoderDims; ++d) out.embeddings.push_back(static_cast<float>(100 + r));
    return out;
}

Nemotron3ChunkResult feed(const Nemotron3StateUpdater& updater, Nemotron3StreamingState& state, float value = -1) {
    const Nemotron3Config& c = updater.config();
    const ChunkOutput out = outputFor(c, state, value);
    return updater.update(state, out.embeddings, c.chunkEncFrames(), out.predictions, out.highRes, 0,
                          c.chunkRightContext);
}

std::vector<float> silenceOf(const Nemotron3Config& c) {
    return std::vector<float>(static_cast<std::size_t>(c.preEncoderDims), -7.0f);
}

TEST(Nemotron3StateUpdater, FifoOverflowMovesAtLeastTheUpdatePeriodIntoTheCache) {
    struct Case {
        Nemotron3Config config;
        int chunksBeforeOverflow;
        std::int64_t moved;
    };
    const Case cases[] = {{Nemotron3Config::fast(), 4, 40}, {Nemotron3Config::low(), 29, 222}};
    for (const Case& k : cases) {
        const Nemotron3StateUpdater updater(k.config, silenceOf(k.config));
        Nemotron3StreamingState state(k.config);
        for (int i = 0; i < k.chunksBeforeOverflow; ++i) {
            const Nemotron3ChunkResult result = feed(updater, state);
            EXPECT_EQ(result.frameCount, k.config.chunkLen * 8);
            EXPECT_EQ(state.spkcacheLength, 0);
        }
        const std::int64_t before = state.fifoLength;
        feed(updater, state);
        EXPECT_EQ(state.spkcacheLength, k.moved) << k.config.modelFileName;
        EXPECT_EQ(state.fifoLength, before + k.config.chunkLen - k.moved);
        EXPECT_FALSE(state.spkcacheCompressed);
        // The FIFO's oldest frames are the first chunk's frames, now in the cache.
        EXPECT_EQ(state.spkcache[0], 100.0f);
        EXPECT_EQ(state.fifo[state.fifoLength * 512], 0.0f);
    }
}

// The result is the core rows of the 10 ms predictions: neither the cache
// and FIFO rows before them nor the right context after them.
TEST(Nemotron3StateUpdater, ResultIsTheChunkCoreAtTenMillisecondResolution) {
    const Nemotron3Config c = tinyNemotron3Config();  // chunk 2 + right context 1, U 2, S 2
    const Nemotron3StateUpdater updater(c, testing::tinySilenceEmbedding(c));
    Nemotron3StreamingState state(c);
    feed(updater, state);  // f = 2
    const Nemotron3ChunkResult result = feed(updater, state);
    ASSERT_EQ(result.frameCount, 4);
    EXPECT_EQ(result.numSpeakers, 2);
    // Rows 2..3 of the sequence at 10 ms: rows 4..7.
    for (int r = 0; r < 4; ++r)
        for (int s = 0; s < 2; ++s) EXPECT_FLOAT_EQ(result.probabilities[r * 2 + s], 0.0001f * ((4 + r) * 10 + s));
}

// A final chunk whose right context is only partly present keeps exactly its
// core, so the next result starts where this one ends.
TEST(Nemotron3StateUpdater, PartialRightContextStaysAlignedWithTheCore) {
    Nemotron3Config c = tinyNemotron3Config();
    c.chunkRightContext = 2;
    const Nemotron3StateUpdater updater(c, testing::tinySilenceEmbedding(c));
    EXPECT_EQ(updater.coreFrames(3, 0, 1), 2);  // core 2, one of two right-context frames
    EXPECT_EQ(updater.coreFrames(4, 0, 2), 2);
    EXPECT_EQ(updater.coreFrames(1, 0, 0), 1);  // a short last core
    EXPECT_EQ(updater.coreFrames(0, 0, 0), 0);
    Nemotron3StreamingState state(c);
    const ChunkOutput out = outputFor(c, state);
    EXPECT_EQ(updater.update(state, out.embeddings, 3, out.predictions, out.highRes, 0, 1).frameCount, 4);
}

// A chunk without core frames moves the whole FIFO into the cache.
TEST(Nemotron3StateUpdater, AnEmptyChunkFlushesTheFifo) {
    const Nemotron3Config c = tinyNemotron3Config();
    const Nemotron3StateUpdater updater(c, testing::tinySilenceEmbedding(c));
    Nemotron3StreamingState state(c);
    feed(updater, state);
    const ChunkOutput out = outputFor(c, state);
    const Nemotron3ChunkResult result = updater.update(state, out.embeddings, 0, out.predictions, out.highRes, 0, 0);
    EXPECT_EQ(result.frameCount, 0);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_EQ(state.spkcacheLength, 2);
}

// Every length is checked before the state changes.
TEST(Nemotron3StateUpdater, ShortInputsAreRefusedBeforeAnythingChanges) {
    const Nemotron3Config c = tinyNemotron3Config();
    const Nemotron3StateUpdater updater(c, testing::tinySilenceEmbedding(c));
    Nemotron3StreamingState state(c);
    feed(updater, state);
    feed(updater, state);
    struct Case {
        const char* what;
        void (*edit)(ChunkOutput&, std::int64_t& length, std::int64_t& rc);
    };
    const Case cases[] = {
        {"short embeddings", [](ChunkOutput& o, std::int64_t&, std::int64_t&) { o.embeddings.resize(4); }},
        {"short predictions", [](ChunkOutput& o, std::int64_t&, std::int64_t&) { o.predictions.resize(8); }},
        {"short 10 ms predictions", [](ChunkOutput& o, std::int64_t&, std::int64_t&) { o.highRes.resize(20); }},
        {"length past the chunk", [](ChunkOutput&, std::int64_t& length, std::int64_t&) { length = 4; }},
        {"context past the chunk", [](ChunkOutput&, std::int64_t&, std::int64_t& rc) { rc = 4; }},
    };
    for (const Case& k : cases) {
        ChunkOutput out = outputFor(c, state);
        std::int64_t length = 3, rc = 1;
        k.edit(out, length, rc);
        Nemotron3StreamingState copy = state;
        try {
            (void)updater.update(copy, out.embeddings, length, out.predictions, out.highRes, 0, rc);
            ADD_FAILURE() << k.what;
        } catch (const Nemotron3Error& e) {
            EXPECT_EQ(e.kind(), Nemotron3Error::Kind::invalidState) << k.what;
        }
        EXPECT_EQ(copy.fifo, state.fifo) << k.what;
        EXPECT_EQ(copy.fifoLength, state.fifoLength) << k.what;
        EXPECT_EQ(copy.spkcache, state.spkcache) << k.what;
        EXPECT_EQ(copy.spkcacheLength, state.spkcacheLength) << k.what;
    }
    EXPECT_THROW(Nemotron3StateUpdater(c, std::vector<float>(3, 0.0f)), Nemotron3Error);
}

TEST(Nemotron3StateUpdater, CompressionKeepsEachSpeakersBestFramesThenItsSilenceSlot) {
    const Nemotron3Config c = tinyNemotron3Config();  // cache 4, S 2, one silence slot each
    const Nemotron3StateUpdater updater(c, testing::tinySilenceEmbedding(c));
    std::vector<float> embs;
    for (int i = 0; i < 5; ++i)
        for (int d = 0; d < 4; ++d) embs.push_back(static_cast<float>(10 * i + d));
    const std::vector<float> preds = {0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.8f, 0.9f, 0.1f, 0.1f, 0.1f};
    const auto out = updater.compressSpkcache(embs, preds, 5);
    const std::vector<float> silence = testing::tinySilenceEmbedding(c);
    // Speaker 0: frame 0 (frame 3 ties and loses the weak boost), its silence
    // slot; speaker 1: frame 2, its silence slot.
    const std::vector<float> expectedCache = {0,  1,  2,  3,  silence[0], silence[1], silence[2], silence[3],
                                              20, 21, 22, 23, silence[0], silence[1], silence[2], silence[3]};
    EXPECT_EQ(out.cache, expectedCache);
    EXPECT_EQ(out.cachePreds, (std::vector<float>{0.9f, 0.1f, 0, 0, 0.1f, 0.8f, 0, 0}));

    // Only a positive bonus favours the newest frame: speaker 1's surer
    // frame 4, beyond the cache, keeps its place against a negative one.
    Nemotron3Config penalising = c;
    penalising.scoresBoostLatest = -10;
    const std::vector<float> later = {0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.8f, 0.1f, 0.1f, 0.1f, 0.9f};
    const auto kept = Nemotron3StateUpdater(penalising, silence).compressSpkcache(embs, later, 5);
    EXPECT_EQ(std::vector<float>(kept.cache.begin() + 8, kept.cache.begin() + 12),
              (std::vector<float>{40, 41, 42, 43}));

    // Nobody above 0.5: silence slots first, then empty slots, all silence.
    const auto quiet = updater.compressSpkcache(embs, std::vector<float>(10, 0.5f), 5);
    for (int slot = 0; slot < 4; ++slot)
        for (int d = 0; d < 4; ++d) EXPECT_EQ(quiet.cache[slot * 4 + d], silence[d]);
    EXPECT_EQ(quiet.cachePreds, std::vector<float>(8, 0.0f));
}

}  // namespace
}  // namespace ossavin
