#pragma once
// The first stage of the whole-recording diarizer: a fixed-length window
// slides over the recording, the segmentation model scores batches of
// windows, and every frame is decoded through the powerset table into the
// activity of the window's three local speaker slots. Each window goes to
// the chunk handler as soon as it is decoded, so that embedding extraction
// can run while segmentation goes on.
//
// A warm-up prediction on a silent window precedes the first batch; the
// debug log describes the decoded frames and the run's timings, which also
// go to standard error as a "[Profiling] " line.
//
// The model's output is checked before anything is read from it: its rank,
// class count, frame count, element count and element type, and that it
// holds a row for every window of the batch.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mlrt/model/model.h"
#include "ossavin/diarizer/offline/offline_diarizer_config.h"
#include "ossavin/ml/ane_memory_optimizer.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_sample_source.h"

namespace ossavin {

enum class SegmentationChunkContinuation { proceed, stop };

using SegmentationChunkHandler = std::function<SegmentationChunkContinuation(SegmentationChunk)>;

class OfflineSegmentationProcessor {
public:
    // Windows per model call at most.
    static constexpr std::int64_t maxBatchWindows = 32;
    // Entries of the powerset table; classes beyond it use the last entry.
    static constexpr std::int64_t powersetEntries = 8;
    // Output sizes accepted from a model.
    static constexpr std::int64_t maxClasses = 64;
    static constexpr std::int64_t maxFrames = 100000;
    static constexpr int localSpeakers = 3;

    // Segments the whole source. `handler`, when set, receives every window
    // in order until it answers stop; segmentation itself runs to the end.
    // Throws OfflineDiarizationError: noSpeechDetected for an empty source,
    // processingFailed for a model output without a usable multi-array, of
    // another rank, class or frame count than allowed, with fewer windows
    // than its batch, or with elements that are not finite; and the model
    // runtime's or source's error unchanged.
    SegmentationOutput process(const AudioSampleSource& audioSource, const mlrt::Model& segmentationModel,
                               const OfflineDiarizerConfig& config, const SegmentationChunkHandler& handler = {});

    // The windows one model call may take: 32, or fewer when the model's
    // "audio" input has a fixed smaller batch dimension.
    static std::int64_t batchCapacity(const mlrt::Model& segmentationModel);

private:
    // One prediction on a silent window before the first batch, so the
    // model's first real batch does not pay for its set-up; a failure is
    // logged and skipped.
    void performWarmup(const mlrt::Model& segmentationModel, std::int64_t chunkSize) const;
    void logFirstWindowSpeakers(const std::vector<std::vector<float>>& weights, float onsetThreshold) const;

    AppLogger logger_{"OfflineSegmentation"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
};

}  // namespace ossavin
