#pragma once
// Runs the speaker-embedding model once per speaker mask of a chunk: the
// chunk's audio fills batch row 0 of the input "waveform" [rows, window],
// one speaker's per-frame mask fills row 0 of the input "mask" [rows,
// frames], and the first 256 values of the output "embedding" are that
// speaker's embedding. Audio shorter than the window is repeated from its
// start to fill row 0, and the mask's covered frames are repeated with it;
// the other rows stay zero.
//
// AudioValidation holds the plausibility checks of embeddings and audio.
//
// The extractor keeps only the model; one call at a time per extractor.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mlrt/model/model.h"
#include "ossavin/diarizer/diarizer_types.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

class EmbeddingExtractor {
public:
    static constexpr std::int64_t embeddingSize = 256;
    // The most masks one call takes and the longest mask (frames).
    static constexpr std::size_t maxMasks = 64;
    static constexpr std::int64_t maxMaskFrames = 100000;
    static constexpr std::int64_t maxWindowSamples = std::int64_t{16000} * 600;

    // Reads the input shapes from the model: "waveform" [rows, window] and
    // "mask" [rows, frames] of the same rows. A model without these inputs,
    // or without the output "embedding", is DiarizerError::processingFailed.
    explicit EmbeddingExtractor(std::shared_ptr<mlrt::Model> embeddingModel);

    // One embedding per mask, in order. A mask whose values sum to less than
    // `minActivityThreshold` gets 256 zeros without a model run. Every mask
    // must hold exactly frameCount() values (DiarizerError::processingFailed
    // before anything is written). Only the first windowSamples() samples are
    // used. An output with fewer than 256 values per row is processingFailed;
    // prediction errors pass through and no embedding is returned.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold) const;

    std::int64_t windowSamples() const noexcept { return windowSamples_; }
    std::int64_t frameCount() const noexcept { return maskFrames_; }
    std::int64_t batchRows() const noexcept { return rows_; }
    const mlrt::Model& model() const noexcept { return *model_; }

private:
    std::shared_ptr<mlrt::Model> model_;
    std::int64_t rows_ = 0;
    std::int64_t windowSamples_ = 0;
    std::int64_t maskFrames_ = 0;
    AppLogger logger_{"EmbeddingExtractor"};
};

struct AudioValidation {
    // Not empty, every value finite, and a Euclidean norm above 0.1.
    static bool validateEmbedding(std::span<const float> embedding);
    // At 16 kHz: at least 1 s, not empty, and an RMS level of at least 0.01.
    static AudioValidationResult validateAudio(std::span<const float> samples);
};

}  // namespace ossavin
