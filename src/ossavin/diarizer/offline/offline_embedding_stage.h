#pragma once
// The second stage of the whole-recording diarizer: for every segmentation
// window and local speaker slot with enough speech, one speaker embedding
// under that slot's mask (overlapped frames left out where possible),
// projected through PLDA in batches. Windows go to the FBANK model in
// batches; embeddings go to the PLDA model in batches of the same size.
// With the mask-similarity strategy a slot whose mask is close enough to
// the one last embedded for that slot in the same FBANK batch reuses that
// embedding instead of running the model. The models run once on silence
// before the first window, and the extraction ends with a debug summary and
// a timings line that also goes to standard error.
//
// Mask lengths are checked against the window before a mask is read or a
// model input written, and the embedding model's output must hold exactly
// the 256 values of an embedding.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ossavin/diarizer/offline/offline_diarizer_config.h"
#include "ossavin/diarizer/offline/plda_transform.h"
#include "ossavin/diarizer/offline/segmentation_chunk_channel.h"
#include "ossavin/diarizer/offline/offline_embedding_extractor.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_sample_source.h"

namespace ossavin {

class OfflineEmbeddingStage {
public:
    // Speaker slots a window may carry.
    static constexpr std::int64_t maxSlots = 16;
    // Frames a window's mask may carry.
    static constexpr std::int64_t maxMaskFrames = 100000;

    OfflineEmbeddingStage(OfflineEmbeddingExtractor extractor, PLDATransform plda, OfflineDiarizerConfig config);

    // Embeddings of every chunk the channel delivers, until it ends. Throws
    // the channel's error, OfflineDiarizationError::processingFailed for a
    // window whose frames carry different numbers of slots, too many slots
    // or frames, or an embedding of another size than 256; and the source's,
    // models' and PLDA transform's errors unchanged. No partial result.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  SegmentationChunkChannel& channel);
    // The same over a finished segmentation.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const SegmentationOutput& segmentation);

    // The embedding of one stretch of the source (at most a window) under
    // full weights, without PLDA. Throws processingFailed for an empty span.
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds) const;

    // Linear resampling of a mask with half-sample centres.
    static std::vector<float> interpolate(const std::vector<float>& values, std::int64_t outputLength);

private:
    struct PendingWindow {
        std::int64_t chunkIndex;
        double windowStart;
        double frameDuration;
        std::vector<std::vector<float>> speakerWeights;
    };

    // What one extraction counted and how long its steps took, for the
    // closing debug and profiling lines.
    struct Statistics {
        std::int64_t windowsSubmitted = 0, slotEvaluations = 0, validMasks = 0, fallbackMasks = 0, emptyMasks = 0,
                     reusedEmbeddings = 0, fbankBatches = 0, pldaBatches = 0;
        double activeFrames = 0;
        double fbankSeconds = 0, maskSeconds = 0, resampleSeconds = 0, embeddingSeconds = 0, pldaSeconds = 0;
    };

    void embedWindow(const PendingWindow& window, const mlrt::MultiArray& features);
    void logSummary() const;
    void runFbankBatch();
    void flushPlda();
    bool reusable(std::int64_t slot, const std::vector<float>& mask) const;
    std::vector<float> checkedEmbedding(std::vector<float> embedding) const;

    OfflineEmbeddingExtractor extractor_;
    PLDATransform plda_;
    OfflineDiarizerConfig config_;
    AppLogger logger_{"OfflineEmbedding"};

    // Working state of one extraction.
    std::vector<mlrt::MultiArray> pendingAudio_;
    std::vector<PendingWindow> pendingWindows_;
    std::vector<TimedEmbedding> pendingPlda_;
    std::vector<TimedEmbedding> results_;
    Statistics statistics_;
    // With the mask-similarity strategy: per slot, the last computed mask
    // and embedding of the current FBANK batch.
    std::map<std::int64_t, std::pair<std::vector<float>, std::vector<float>>> maskCache_;
};

}  // namespace ossavin
