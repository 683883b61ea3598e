#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ls_eend_model_writer.h"
#include "ossavin/diarizer/ls_eend/ls_eend_feature_provider.h"

namespace ossavin {
namespace {

using testing::tinyLSEENDMetadata;

std::vector<float> ramp(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i + 1);
    return out;
}

TEST(StreamingChunkQueue, HandsOutOverlappingChunks) {
    // Chunks of 4 with one frame of context on each side (one primed zero).
    StreamingChunkQueue queue(4, 1, 1, 1);
    EXPECT_EQ(queue.unreadFloats(), 1);
    queue.append(ramp(4));
    EXPECT_EQ(queue.readyChunks(), 0);
    EXPECT_TRUE(queue.popAllChunks().empty());  // 5 unread
    queue.append(ramp(4));
    EXPECT_EQ(queue.unreadFloats(), 9);
    EXPECT_EQ(queue.readyChunks(), 1);
    const auto all = queue.popAllChunks();
    EXPECT_EQ(std::vector<float>(all.begin(), all.end()), (std::vector<float>{0, 1, 2, 3, 4, 1}));
    EXPECT_EQ(queue.head(), 4);
    // The context stays for the next chunk.
    queue.append(ramp(3));
    const auto next = queue.popNextChunk();
    EXPECT_EQ(std::vector<float>(next.begin(), next.end()), (std::vector<float>{4, 1, 2, 3, 4, 1}));
    queue.reset();
    EXPECT_EQ(queue.unreadFloats(), 1);
    EXPECT_FALSE(queue.isEmpty());

    // Long streams keep the buffer bounded: consumed floats go when room is needed.
    StreamingChunkQueue bounded(100, 10, 10, 1);
    for (int i = 0; i < 1000; ++i) {
        bounded.append(ramp(50));
        while (!bounded.popNextChunk().empty()) {}
    }
    EXPECT_LT(bounded.unreadFloats(), 120);
}

TEST(LSEENDFeatureProvider, SizesFollowTheMetadata) {
    LSEENDMetadata m = tinyLSEENDMetadata();
    m.chunkSize = 10;
    m.contextSize = 12;
    m.convDelay = 2;
    LSEENDFeatureProvider provider(m);
    EXPECT_EQ(provider.flushSampleCount(), 2688);  // 80 × (12 + 20) + 128
    // One padded audio chunk (8000 + 176 samples) makes exactly one mel chunk.
    provider.enqueueAudio(std::vector<float>(8000 - 128 + 48, 0.1f), std::nullopt, true);
    EXPECT_EQ(provider.readyChunks(), 0);
    provider.enqueueAudio(std::vector<float>(115 * 80, 0.1f), std::nullopt, true);
    EXPECT_EQ(provider.readyChunks(), 1);
}

TEST(LSEENDFeatureProvider, ChunksCarryTheMaskWarmUpAndNormalisedFeatures) {
    const LSEENDMetadata m = tinyLSEENDMetadata();
    LSEENDFeatureProvider provider(m);
    std::vector<float> audio(12000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.2f * static_cast<float>(i));
    provider.enqueueAudio(audio, std::nullopt, false);
    EXPECT_EQ(provider.readyChunks(), 0);  // audio waits until the mel stage runs

    LSEENDInput* first = provider.emitNextChunk();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->warmupFrames(), 1);
    EXPECT_EQ(first->decoderMask().value(0), 0.0);
    EXPECT_EQ(first->decoderMask().value(1), 1.0);
    // The left context is the primed zeros, and the first computed frame is
    // all zeros after normalisation by the mean that includes it.
    for (int i = 0; i < (m.contextSize + 1) * m.nMels; ++i) ASSERT_EQ(first->melFeatures().value(i), 0.0) << i;
    bool varied = false;
    for (int i = (m.contextSize + 1) * m.nMels; i < 30 * m.nMels; ++i) varied |= first->melFeatures().value(i) != 0.0;
    EXPECT_TRUE(varied);

    LSEENDInput* second = provider.emitNextChunk();
    ASSERT_EQ(second, first);  // one input object for every chunk
    EXPECT_EQ(second->warmupFrames(), 0);
    EXPECT_EQ(second->decoderMask().value(0), 1.0);

    provider.reset();
    EXPECT_EQ(provider.readyChunks(), 0);
}

TEST(LSEENDFeatureProvider, RollbackRestoresQueuesAndOptionallyTheState) {
    const LSEENDMetadata m = tinyLSEENDMetadata();
    LSEENDFeatureProvider provider(m);
    std::vector<float> audio(12000, 0.0f);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
    provider.enqueueAudio(audio, std::nullopt, true);
    const std::int64_t ready = provider.readyChunks();
    auto snapshot = provider.takeSnapshot();

    provider.enqueueAudio(audio, std::nullopt, true);
    mlrt::MultiArray(provider.input().state().encRetScale).setValue(0, 7.0);
    provider.rollback(std::move(snapshot), true);
    EXPECT_EQ(provider.readyChunks(), ready);
    EXPECT_EQ(provider.input().state().encRetScale.value(0), 7.0);  // kept

    auto again = provider.takeSnapshot();
    mlrt::MultiArray(provider.input().state().encRetScale).setValue(0, 9.0);
    provider.rollback(std::move(again), false);
    EXPECT_EQ(provider.input().state().encRetScale.value(0), 7.0);  // restored

    // Restoring the same chunks gives the same features.
    const auto features = [&] {
        LSEENDInput* input = provider.emitNextChunk();
        std::vector<double> v;
        for (std::int64_t i = 0; i < input->melFeatures().count(); ++i) v.push_back(input->melFeatures().value(i));
        return v;
    };
    auto beforeFirst = provider.takeSnapshot();
    const auto once = features();
    provider.rollback(std::move(beforeFirst), true);
    EXPECT_EQ(features(), once);

    // A provider built from a snapshot continues where it was taken.
    auto saved = provider.takeSnapshot();
    LSEENDFeatureProvider restored(m, std::move(saved));
    EXPECT_EQ(restored.readyChunks(), provider.readyChunks());
    EXPECT_EQ(restored.input().state().encRetScale.value(0), 7.0);
}

}  // namespace
}  // namespace ossavin
