#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ossavin/diarizer/sortformer/sortformer_state_updater.h"

namespace ossavin {
namespace {

// Embeddings whose first value names the frame, and probabilities per frame.
std::vector<float> embeddings(int frames, float first) {
    std::vector<float> out(static_cast<std::size_t>(frames) * 512, 0.0f);
    for (int f = 0; f < frames; ++f) out[static_cast<std::size_t>(f) * 512] = first + static_cast<float>(f);
    return out;
}

std::vector<float> probabilities(int frames, std::vector<float> perFrame) {
    std::vector<float> out;
    for (int f = 0; f < frames; ++f) out.insert(out.end(), perFrame.begin(), perFrame.end());
    return out;
}

TEST(SortformerStateUpdater, FirstChunkQueuesTheCoreAndSplitsItsPredictions) {
    const auto config = SortformerSettings::defaults();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    // Left 0, core 6, right 7.
    const auto result = updater.streamingUpdate(state, embeddings(13, 0), probabilities(13, {0.9f, 0, 0, 0}), 0, 7);
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(state.fifo.size(), 6u * 512u);
    EXPECT_EQ(state.spkcacheLength, 0);
}

// Each refused update leaves the state exactly as it was, FIFO predictions included.
TEST(SortformerStateUpdater, LengthChecksRunBeforeAnyChange) {
    const auto config = SortformerSettings::defaults();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    updater.streamingUpdate(state, embeddings(13, 0), probabilities(13, {0.9f, 0, 0, 0}), 0, 7);
    const auto before = state.fifoPreds;
    struct Case {
        int chunkFrames;
        int predFrames;
        SortformerError::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {14, 5, SortformerError::Kind::insufficientPredsLength, "for FIFO"},
        {14, 6 + 1 + 3, SortformerError::Kind::insufficientPredsLength, "for chunk"},
        {14, 6 + 1 + 6 + 3, SortformerError::Kind::insufficientPredsLength, "for tentative"},
        // Fewer frames than both contexts: a negative core.
        {5, 6 + 14, SortformerError::Kind::insufficientChunkLength, "chunk embeddings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            updater.streamingUpdate(state, embeddings(c.chunkFrames, 100), probabilities(c.predFrames, {0.1f, 0, 0, 0}),
                                    1, 7);
            ADD_FAILURE() << "accepted";
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        EXPECT_EQ(state.fifoLength, 6);
        EXPECT_EQ(state.fifoPreds, before);
    }
}

TEST(SortformerStateUpdater, FifoOverflowMovesAWholePeriodAndTheCacheIsCompressed) {
    const auto config = SortformerSettings::defaults();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    int chunks = 0;
    // Alternate speakers 0 and 1 every chunk; every fourth chunk is silent.
    auto run = [&](int count) {
        for (int i = 0; i < count; ++i, ++chunks) {
            std::vector<float> p =
                chunks % 4 == 3 ? std::vector<float>{0, 0, 0, 0}
                                : (chunks % 2 ? std::vector<float>{0, 0.9f, 0, 0} : std::vector<float>{0.9f, 0, 0, 0});
            const int prior = static_cast<int>(state.spkcacheLength + state.fifoLength);
            updater.streamingUpdate(state, embeddings(14, static_cast<float>(chunks * 100)),
                                    probabilities(prior + 14, p), 1, 7);
        }
    };
    run(6);
    EXPECT_EQ(state.fifoLength, 36);
    EXPECT_EQ(state.spkcacheLength, 0);
    run(1);  // 42 frames: 31 move, 11 stay
    EXPECT_EQ(state.fifoLength, 11);
    EXPECT_EQ(state.spkcacheLength, 31);
    EXPECT_FALSE(state.spkcachePreds);
    while (!state.spkcachePreds) run(1);
    EXPECT_EQ(state.spkcacheLength, 188);
    EXPECT_EQ(state.spkcache.size(), 188u * 512u);
    EXPECT_EQ(state.spkcachePreds->size(), 188u * 4u);
    EXPECT_GT(state.silenceFrameCount, 0);
    // 12 silence slots (3 per speaker) at least: speakers 2 and 3 never speak.
    int silent = 0;
    for (int j = 0; j < 188; ++j) {
        const float* p = state.spkcachePreds->data() + j * 4;
        if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) {
            ++silent;
            EXPECT_EQ(state.spkcache[static_cast<std::size_t>(j) * 512], state.meanSilenceEmbedding[0]);
        }
    }
    EXPECT_GE(silent, 12);
}

// Frames leaving the FIFO whose probabilities sum below the silence
// threshold feed a running mean of the silence embedding, across updates;
// frames with speech stay out of it.
TEST(SortformerStateUpdater, TheSilenceEmbeddingIsTheMeanOfEverySilentFrameThatLeftTheFifo) {
    auto config = SortformerSettings::defaults();
    config.fifoLen = 1;
    config.spkcacheUpdatePeriod = 3;
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    // Frames whose embedding starts with the given value; 0.9 marks speech.
    const auto frames = [](std::vector<std::pair<float, float>> firstAndSpeech) {
        std::pair<std::vector<float>, std::vector<float>> out;
        for (const auto& [first, speech] : firstAndSpeech) {
            out.first.push_back(first);
            out.first.insert(out.first.end(), 511, 0.0f);
            out.second.insert(out.second.end(), {speech, 0, 0, 0});
        }
        return out;
    };
    // Four frames queued: the first three leave the FIFO (silent 10,
    // speech 20, silent 60), the silent 5 stays.
    auto [chunk, preds] = frames({{10, 0}, {20, 0.9f}, {60, 0}, {5, 0}});
    updater.streamingUpdate(state, chunk, preds, 0, 0);
    EXPECT_EQ(state.silenceFrameCount, 2);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 35.0f);
    EXPECT_EQ(state.meanSilenceEmbedding[1], 0.0f);
    // The model's predictions now cover the three cache frames and the
    // FIFO frame before the chunk; all three queued frames leave, silent.
    auto [next, nextPreds] = frames({{7, 0}, {9, 0}});
    std::vector<float> all(4 * 4, 0.0f);
    all.insert(all.end(), nextPreds.begin(), nextPreds.end());
    updater.streamingUpdate(state, next, all, 0, 0);
    EXPECT_EQ(state.silenceFrameCount, 5);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], (10.0f + 60 + 5 + 7 + 9) / 5);
}

}  // namespace
}  // namespace ossavin
