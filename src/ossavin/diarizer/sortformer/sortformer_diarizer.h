#pragma once
// The streaming Sortformer diarizer: 16 kHz mono audio → log-mel frames as
// soon as their window is complete → chunks with left and right context →
// one model call per chunk with the speaker cache and FIFO → the state
// update's final and provisional probabilities → the diarizer timeline.
// It also diarizes a whole recording in one call and enrols a named
// speaker from a voice sample.
//
// One lock guards every mutable field for a whole operation, model calls
// included; the timeline's own lock is only ever taken inside it.
//
// Every chunk loop checks the calling task for cancellation before each
// chunk and then throws base::CancellationError. The chunks a cancelled call
// already ran are in the timeline at their audio time (a whole recording's
// left unfinalized), and streaming goes on from the first chunk not run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ossavin/diarizer/diarizer_contract.h"
#include "ossavin/diarizer/diarizer_timeline.h"
#include "ossavin/diarizer/sortformer/sortformer_models.h"
#include "ossavin/diarizer/sortformer/sortformer_state_updater.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_mel_spectrogram.h"

namespace ossavin {

class SortformerDiarizer : public Diarizer {
public:
    // Throws configurationError for a configuration whose sizes are unusable.
    explicit SortformerDiarizer(const SortformerConfig& config = SortformerSettings::defaults(),
                                std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    // Loads a compiled model folder and installs it.
    void initialize(const std::filesystem::path& mainModelPath,
                    std::optional<mlrt::ComputeUnits> computeUnits = std::nullopt);
    // Installs loaded models. A model whose embedded geometry differs from
    // the configuration is refused with configurationError and nothing changes.
    void initialize(SortformerModels models);

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<int> targetSampleRate() const override { return config_.sampleRate; }
    std::optional<double> modelFrameHz() const override {
        return 1.0 / static_cast<double>(SortformerSettings::frameDurationSeconds(config_));
    }
    std::optional<int> numSpeakers() const override { return config_.numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    const SortformerConfig& config() const noexcept { return config_; }
    SortformerStreamingState state() const;

    // After finalizeSession() audio is refused with invalidState until
    // reset(); an empty buffer does nothing.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate = std::nullopt) override;
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt,
                                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                      bool finalizeOnCompletion = true,
                                                      const DiarizerProgressCallback& progressCallback = {}) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                      bool finalizeOnCompletion = true,
                                                      const DiarizerProgressCallback& progressCallback = {}) override;
    void reset() override;
    void cleanup() override;
    // A failed enrolment (an error, too little audio, no speech, or a slot
    // already named without permission) leaves the earlier session as it was.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    // Flushes the end of the stream: the last mel frames are diarized even
    // without a full right context, so the timeline covers the whole audio.
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;
    // The same, reporting every chunk it runs as processComplete() does: the
    // samples covered so far, the samples received, the session's chunks.
    std::optional<DiarizerTimelineUpdate> finalizeSession(const DiarizerProgressCallback& progress);

private:
    // Everything a session changes; copied whole to undo a failed enrolment.
    struct Session {
        SortformerStreamingState state;
        std::int64_t numFramesProcessed = 0;
        std::int64_t realSamplesReceived = 0;
        bool finalized = false;
        std::vector<float> audioBuffer;  // samples not yet consumed, beginning with padding
        float lastAudioSample = 0;       // pre-emphasis predecessor of audioBuffer[0]
        std::int64_t melFramesEmitted = 0;
        bool melInputExhausted = false;
        std::vector<float> featureBuffer;  // mel frames not yet consumed, oldest first
        std::int64_t startFeat = 0;        // mel frame of the next chunk's first core frame
        std::int64_t chunkIndex = 0;
    };
    struct ChunkFeatures {
        std::vector<float> rows;
        std::int64_t melFrames = 0;
        int leftFrames = 0;
        int rightFrames = 0;
    };

    std::vector<float> normalized(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    void checkModelMatches(const SortformerModels& models) const;
    void resetMelStreamLocked();
    void resetBuffersLocked(bool keepingSpeakers);
    void appendAudioLocked(std::span<const float> samples);
    void emitMelFramesLocked(std::int64_t count);
    void flushEndOfInputLocked();
    // With `atEnd`, the last chunks take whatever right context exists.
    std::optional<ChunkFeatures> nextChunkFeaturesLocked(bool atEnd);
    // The chunks one step ran. `result` is absent when they confirmed no
    // frame; `cancelled` says the task was cancelled before a further chunk.
    struct ChunkBatch {
        std::optional<DiarizerChunkResult> result;
        bool cancelled = false;
    };
    // Runs every chunk the buffered features allow, checking the task for
    // cancellation before each one. A cancelled task stops the batch before
    // the next chunk takes its features, so the chunks already run are
    // returned and the stream can go on from the first one not run.
    ChunkBatch makeChunkResultLocked(bool atEnd, const DiarizerProgressCallback& progress = {},
                                     std::int64_t totalSamples = 0);
    // Counts the chunk's final frames and adds it to the timeline.
    DiarizerTimelineUpdate addChunkLocked(DiarizerChunkResult chunk);
    std::optional<DiarizerTimelineUpdate> processLocked();
    std::optional<DiarizerTimelineUpdate> finalizeLocked(const DiarizerProgressCallback& progress);
    std::shared_ptr<DiarizerTimeline> processCompleteLocked(std::span<const float> samples,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const DiarizerProgressCallback& progressCallback);
    std::shared_ptr<DiarizerSpeaker> enrollLocked(std::span<const float> samples, const std::string& who,
                                                  const std::optional<std::string>& name, bool overwriting);

    const SortformerConfig config_;
    mutable std::mutex lock_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    AppLogger logger_;
    SortformerStateUpdater updater_;
    std::optional<SortformerModels> models_;
    AudioMelSpectrogram mel_;
    Session session_;
};

}  // namespace ossavin
