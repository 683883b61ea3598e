#pragma once
// The streaming LS-EEND speaker diarizer: audio pushed in at any rate is
// queued and cut into mel chunks, every chunk runs through the model, and
// the per-frame speaker probabilities go to a DiarizerTimeline as finalized
// frames. It also diarizes whole buffers and files in one call and enrols a
// named speaker from a short recording, undoing the attempt when no slot
// can take the voice.
//
// The diarizer takes no lock of its own: one caller at a time. Its model may
// be shared by several diarizers.
//
// Every chunk loop checks the calling task for cancellation before each
// chunk and then throws base::CancellationError. The chunks a cancelled call
// already ran are in the timeline (a whole recording's left unfinalized),
// and the stream goes on from the first chunk not run; a cancelled
// finalizeSession() does not add the end-of-stream silence twice.
//
// Once finalizeSession() has begun the stream is closed: its end is padded
// with silence (queued before any chunk runs, so also when the call is
// cancelled), and audio offered later would land late; it is refused with
// LSEENDError::sessionFinalized until reset(), a whole-recording run, a
// successful enrolment or a new model starts a stream again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ossavin/diarizer/diarizer_contract.h"
#include "ossavin/diarizer/diarizer_timeline.h"
#include "ossavin/diarizer/ls_eend/ls_eend_feature_provider.h"
#include "ossavin/diarizer/ls_eend/ls_eend_model.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

class LSEENDDiarizer : public Diarizer {
public:
    // Unbound. Without a configuration the timeline has 1 slot of 0.1 s
    // frames with the default thresholds until a model is bound.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Bound to `model`; the configuration's slot count and frame duration
    // come from the model.
    explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                            std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    // Binds another model: a new feature provider and a new timeline
    // (enrolled speakers and results are gone). Nothing changes when the
    // provider cannot be built.
    void initialize(std::shared_ptr<LSEENDModel> model);
    // Loads a variant and step (downloading it when missing), then binds it.
    void initialize(const DownloadContext& context, ModelNames::LSEEND::Variant variant,
                    ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::cpuOnly);

    bool isAvailable() const override { return model_ != nullptr; }
    std::int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
    std::optional<int> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<int> numSpeakers() const override { return numSpeakers_; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline) { timeline_ = std::move(timeline); }
    const DiarizerTimelineConfig& timelineConfig() const noexcept { return timelineConfig_; }
    bool isFinalized() const noexcept { return finalized_; }
    // Output frames handed to the model since the last restart.
    std::int64_t framesFedToModel() const noexcept { return framesFedToModel_; }
    // The stream's feature provider (null while unbound).
    const LSEENDFeatureProvider* session() const noexcept { return session_.get(); }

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
    // Runs the recording on its own and names the slot its voice takes; on
    // any failure, or when no slot can take it, the diarizer is restored
    // exactly as it was (pending audio, model state, timeline, counters).
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    void bind(std::shared_ptr<LSEENDModel> model);
    // Runs every ready chunk and hands the probabilities to the timeline,
    // also those of the chunks before a failure or a cancellation.
    std::optional<DiarizerTimelineUpdate> runChunks(bool recordFrames, const DiarizerProgressCallback& progress);
    std::shared_ptr<DiarizerTimeline> runComplete(const std::function<void()>& enqueue,
                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                  bool finalizeOnCompletion,
                                                  const DiarizerProgressCallback& progressCallback);
    void requireBound() const;
    // Adds the silence that releases the last frames, unless nothing came
    // after the silence added last.
    void drainEndOnce();

    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    DiarizerTimelineConfig timelineConfig_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    std::optional<int> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<int> numSpeakers_;
    std::int64_t framesFedToModel_ = 0;
    bool finalized_ = false;
    bool endDrained_ = false;  // the end-of-stream silence is queued, no audio after it
    AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace ossavin
