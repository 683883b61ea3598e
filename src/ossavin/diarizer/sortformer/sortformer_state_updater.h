#pragma once
// Turns one model call's outputs into the chunk's final and provisional
// speaker probabilities and moves frames chunk core → FIFO → speaker cache,
// compressing the cache back to its capacity by score when it overflows.
// Holds no state of its own: everything it changes lives in the
// SortformerStreamingState passed to it.

#include <span>
#include <utility>
#include <vector>

#include "ossavin/diarizer/sortformer/sortformer_types.h"

namespace ossavin {

class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(const SortformerConfig& config) : config_(config) {}

    // `chunk` holds the embeddings of the chunk's left context, core and
    // right context frames; `preds` the probabilities of the cache frames,
    // the FIFO frames and then the chunk's frames. Every length is checked
    // before the state changes: a failed update leaves it untouched.
    // Throws insufficientChunkLength or insufficientPredsLength.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, int leftContext, int rightContext) const;

    static std::vector<float> applySigmoid(std::span<const float> logits);

    // The steps of cache compression, exposed for their own tests.
    std::vector<float> logPredScores(std::span<const float> preds, std::int64_t frameCount) const;
    void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frameCount,
                          int minPos) const;
    void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, float amount) const;
    // Indices of the k best speaker-major positions, sorted, as frame indices,
    // and which slots hold no frame (silence).
    std::pair<std::vector<std::int64_t>, std::vector<bool>> topKIndices(std::span<const float> scores,
                                                                        std::int64_t frameCount, std::int64_t k) const;
    void compressSpkcache(SortformerStreamingState& state) const;

private:
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, std::int64_t frameCount) const;

    SortformerConfig config_;
};

}  // namespace ossavin
