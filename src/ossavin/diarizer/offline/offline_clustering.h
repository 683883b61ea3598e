#pragma once
// The second phase of a whole-recording diarization: from the prepared
// segmentation and speaker embeddings to speaker turns. It chains training
// selection, agglomerative clustering, VBx under optional speaker-count
// bounds, centroids, (per-window one-to-one) assignment and reconstruction,
// and adds the speaker database, optional chunk embeddings, an optional
// embedding export file and the stage timings.
//
// Synchronous; runs wholly on the calling thread and shares nothing, so
// several runs may go on at once with one set of models.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "ossavin/diarizer/diarizer_types.h"
#include "ossavin/diarizer/offline/offline_diarizer_config.h"
#include "ossavin/diarizer/offline/offline_diarizer_models.h"
#include "ossavin/diarizer/offline/offline_reconstruction.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_sample_source.h"

namespace ossavin {

// What the first phase (segmentation and embedding extraction) hands over.
struct PreparedDiarization {
    std::shared_ptr<const AudioSampleSource> audioSource;  // read again for span re-embedding
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> timedEmbeddings;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double prepareWallSeconds = 0;  // wall time of the first phase once the models were there

    std::size_t embeddingCount() const noexcept { return timedEmbeddings.size(); }
    std::int64_t segmentationChunkCount() const noexcept { return segmentation.numChunks; }
};

class OfflineClustering {
public:
    explicit OfflineClustering(OfflineDiarizerConfig config, AppLogger logger = AppLogger("OfflineDiarizer"));

    // The speaker turns of a prepared run. `spanEmbedder` embeds a stretch
    // of the prepared audio for zero-vote re-embedding (used only when that
    // is enabled). Throws OfflineDiarizationError: noSpeechDetected without
    // embeddings, processingFailed when no embedding is finite or the
    // clustering fails, exportFailed when the export folder is missing
    // (checked before any work); and the encoder's or file system's error
    // when the export cannot be written.
    DiarizationResult cluster(const PreparedDiarization& prepared, const OfflineDiarizerModels& models,
                              const SpanEmbedder& spanEmbedder = {}) const;

    // Writes the export file: a JSON array with one object per timed
    // embedding (chunkIndex, speakerIndex, startFrame, endFrame, startTime,
    // endTime, embedding256, rho128, cluster; -1 past the assignments). The
    // file is written whole beside the target and renamed over it, so the
    // target holds the old export or the new one, never a part, and a link
    // at the target is replaced rather than followed. A value that is not
    // finite fails the encoding (base::json::EncodingError).
    static void exportEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                 const std::vector<std::int64_t>& assignments, const std::filesystem::path& path);

private:
    OfflineDiarizerConfig config_;
    AppLogger logger_;
};

}  // namespace ossavin
