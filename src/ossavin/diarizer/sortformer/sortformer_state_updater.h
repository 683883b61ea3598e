#pragma once
// Turns one model call's outputs into the chunk's final and provisional
// speaker probabilities and moves frames chunk core → FIFO → speaker cache,
// compressing the cache back to its capacity by score when it overflows.
// Holds no state of its own: everything it changes lives in the
// SortformerStreamingState passed to it.

#include <span>
#include <vector>

#include "ossavin/diarizer/sortformer/sortformer_types.h"
#include "ossavin/diarizer/speaker_cache_compressor.h"

namespace ossavin {

class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(const SortformerConfig& config);

    // `chunk` holds the embeddings of the chunk's left context, core and
    // right context frames; `preds` the probabilities of the cache frames,
    // the FIFO frames and then the chunk's frames. Every length is checked
    // before the state changes: a failed update leaves it untouched.
    // Throws insufficientChunkLength or insufficientPredsLength.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, int leftContext, int rightContext) const;

    static std::vector<float> applySigmoid(std::span<const float> logits);

    // Compresses an overflowing speaker cache back to spkcacheLen frames;
    // slots without a frame take the running mean silence embedding.
    void compressSpkcache(SortformerStreamingState& state) const;

private:
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, std::int64_t frameCount) const;

    SortformerConfig config_;
    SpeakerCacheCompressor compressor_;
};

}  // namespace ossavin
