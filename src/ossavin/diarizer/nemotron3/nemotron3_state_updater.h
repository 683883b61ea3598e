#pragma once
// The step after every Nemotron 3 model call: cuts the chunk's own 10 ms
// probabilities out of the model's output, pushes the chunk's new frames
// into the FIFO, moves the oldest FIFO frames into the speaker cache when
// the FIFO overflows and, when the cache would overflow, compresses it to
// the best-scoring frames of every speaker plus reserved silence slots.

#include <cstdint>
#include <span>
#include <vector>

#include "ossavin/diarizer/nemotron3/nemotron3_config.h"
#include "ossavin/diarizer/speaker_cache_compressor.h"

namespace ossavin {

class Nemotron3StateUpdater {
public:
    // Throws Nemotron3Error::invalidState for a configuration that does not
    // validate or a silence embedding other than D values.
    Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding);

    // Updates `state` in place and returns the chunk's core probabilities.
    // `chunkEncLength` counts the chunk's valid encoder frames, context
    // included; `lc` and `rc` the context frames present. The core is the
    // valid frames less both contexts, at most chunkLen, so a chunk whose
    // right context is only partly present still yields exactly its core.
    // Every length is checked before anything changes: arrays shorter than
    // the slices need, or a state of other sizes, are
    // Nemotron3Error::invalidState and leave `state` untouched.
    Nemotron3ChunkResult update(Nemotron3StreamingState& state, std::span<const float> chunkEmbeddings,
                                std::int64_t chunkEncLength, std::span<const float> predictions,
                                std::span<const float> highResPredictions, std::int64_t lc, std::int64_t rc) const;

    // Core frames of a chunk with these lengths.
    std::int64_t coreFrames(std::int64_t chunkEncLength, std::int64_t lc, std::int64_t rc) const noexcept;

    using Compressed = SpeakerCacheCompressor::Compressed;
    // Compresses `frameCount` candidate frames into spkcacheLen slots;
    // slots without a frame take the model's silence embedding.
    Compressed compressSpkcache(std::span<const float> embs, std::span<const float> preds,
                                std::int64_t frameCount) const;

    const Nemotron3Config& config() const noexcept { return config_; }
    const std::vector<float>& silenceEmbedding() const noexcept { return silenceEmbedding_; }

private:
    Nemotron3Config config_;
    std::vector<float> silenceEmbedding_;
    SpeakerCacheCompressor compressor_;
};

}  // namespace ossavin
