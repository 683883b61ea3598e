#pragma once
// Who spoke when in a stream of 16 kHz mono samples. The audio is cut into
// chunks (10 s by default); the segmentation model finds up to three local
// speakers per frame of a chunk; each local speaker's frames where it talks
// alone give one embedding; the speaker database matches the embedding to a
// known speaker or starts a new one, so a voice keeps its id across chunks
// and calls. Runs of active frames become timed segments.
//
// One manager per stream; one call at a time. The speaker database lives as
// long as the manager; a call that fails leaves it as it was before the call.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ossavin/diarizer/diarizer_types.h"
#include "ossavin/diarizer/speaker_manager.h"
#include "ossavin/diarizer/streaming/diarizer_models.h"
#include "ossavin/diarizer/streaming/embedding_extractor.h"
#include "ossavin/diarizer/streaming/segmentation_processor.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

class DiarizerManager {
public:
    static constexpr int sampleRate = 16000;
    // Samples the segmentation model sees per chunk.
    static constexpr std::int64_t segmentationWindow = 160000;
    static constexpr double frameStep = 0.016875;
    static constexpr double frameSpan = 0.0619375;

    using ProgressHandler = std::function<void(double fraction)>;

    explicit DiarizerManager(const DiarizerConfig& config = DiarizerConfig::defaultConfig());

    bool isAvailable() const noexcept { return models_.has_value() && embeddingExtractor.has_value(); }
    const mlrt::Model* segmentationModel() const noexcept {
        return models_ ? models_->segmentationModel.get() : nullptr;
    }
    const DiarizerConfig& config() const noexcept { return config_; }

    // Takes the models and makes the embedding extractor for them. When the
    // embedding model is refused (DiarizerError::processingFailed) the
    // manager keeps the models and extractor it had.
    void initialize(DiarizerModels models);
    // Drops the models; the diarization calls then fail with notInitialized.
    void cleanup();

    bool validateEmbedding(std::span<const float> embedding) const {
        return AudioValidation::validateEmbedding(embedding);
    }
    AudioValidationResult validateAudio(std::span<const float> samples) const {
        return AudioValidation::validateAudio(samples);
    }
    // Seeds the database; speakers already present are kept.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One embedding of the whole audio under a mask of ones, not normalised.
    // Only the first segmentation window of samples is embedded; for longer
    // audio the log says how much was used.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> audio) const;

    // The whole pipeline over `samples` (16 kHz mono), times shifted by
    // `atTime` seconds. Chunking that cannot work — a chunk longer than the
    // segmentation window, a step of 0 or less, a rate other than 16 kHz, a
    // duration or start time that is not finite — is refused with
    // DiarizerError::processingFailed before any chunk. With debugMode the
    // result carries the speaker database and the stage timings.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, int sampleRate = 16000,
                                                 double atTime = 0, const ProgressHandler& progressHandler = {});

    SpeakerManager speakerManager;
    std::optional<EmbeddingExtractor> embeddingExtractor;
    const SegmentationProcessor& segmentationProcessor() const noexcept { return segmentationProcessor_; }

private:
    struct ChunkTimings {
        double segmentation = 0;
        double embeddingExtraction = 0;
        double speakerClustering = 0;
    };
    struct Chunking {
        std::int64_t chunkSize = 0;
        std::int64_t step = 0;
    };

    Chunking chunking(int sampleRate, double atTime) const;
    std::vector<TimedSpeakerSegment> processChunk(std::span<const float> chunk, double chunkOffset,
                                                  const DiarizerModels& models, std::int64_t chunkSize,
                                                  std::vector<float>& chunkBuffer, SpeakerManager& speakers,
                                                  ChunkTimings& timings) const;
    std::vector<TimedSpeakerSegment> createTimedSegments(const BinarizedSegments& segments, const SlidingWindow& window,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& activities) const;

    AppLogger logger_{"Diarizer"};
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
};

}  // namespace ossavin
