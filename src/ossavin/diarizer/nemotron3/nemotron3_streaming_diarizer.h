#pragma once
// The Nemotron 3 diarizer behind the common streaming diarizer contract:
// audio at any rate is resampled to 16 kHz and streamed through a
// Nemotron3Diarizer, and every chunk's 10 ms probabilities go to the
// timeline as finalized frames (the model's chunks are final as they come).
// After finalizeSession() the session is closed: more audio is refused
// until reset(). A cancelled step (base::CancellationError, checked before
// every chunk) leaves the chunks it ran in the timeline, and the stream goes
// on from the first chunk not run; a cancelled finalizeSession() refuses
// more audio and finishes the rest when called again. Speaker enrolment is not offered by this model: it
// returns no speaker and changes nothing.

#include <memory>
#include <optional>

#include "ossavin/diarizer/diarizer_contract.h"
#include "ossavin/diarizer/diarizer_timeline.h"
#include "ossavin/diarizer/nemotron3/nemotron3_diarizer.h"
#include "ossavin/shared/audio_converter.h"

namespace ossavin {

class Nemotron3StreamingDiarizer : public Diarizer {
public:
    // Without a timeline configuration: the speaker count, 10 ms frames and
    // the default thresholds.
    Nemotron3StreamingDiarizer(const Nemotron3Config& config, Nemotron3Models models,
                               std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    bool isAvailable() const override { return true; }
    std::int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
    std::optional<int> targetSampleRate() const override { return 16000; }
    std::optional<double> modelFrameHz() const override { return 100.0; }
    std::optional<int> numSpeakers() const override { return diarizer_.config().numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    const Nemotron3Diarizer& diarizer() const noexcept { return diarizer_; }

    // Throws Nemotron3Error::invalidState after finalizeSession().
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
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    std::vector<float> at16k(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    // Adds each chunk to the timeline as it comes and keeps the last update in `last`.
    Nemotron3Diarizer::ChunkSink timelineSink(std::optional<DiarizerTimelineUpdate>& last);

    Nemotron3Diarizer diarizer_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    AudioConverter converter_{16000.0, false};
    bool finalized_ = false;
};

}  // namespace ossavin
