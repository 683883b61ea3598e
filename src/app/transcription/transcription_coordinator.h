#pragma once
// The one TranscriptionCoordinating: routes every model operation, file and
// sample transcription and the one live session to the engine that serves
// the model (the on-device engine first, then the cloud engine), runs the
// language-drift pass after non-meeting transcriptions and the meeting
// review's decodes, and keeps that background review work out of the way of
// what the user waits for.
//
// Thread safety: every field is guarded by one mutex, and each check and the
// change it licenses happen under it (the foreground count, the streaming
// slot, the background count), so a review decode can never start between a
// foreground check and its increment. The mutex is never held across an
// engine call or a wait. Engine work runs on threads of its own; the
// coroutines may be awaited from any executor.
//
// The coordinator must outlive every coroutine it hands out. Its destructor
// cancels and waits for the background preparation of a fallback model.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/transcription/local_speech_engine.h"
#include "app/transcription/transcription_coordinating.h"
#include "base/concurrency/task.h"
#include "base/time/clock.h"
#include "cloud/openai/speech_engine.h"
#include "core/engines/background_work_gate.h"
#include "core/engines/speech_engine_registry.h"
#include "core/engines/streaming_session_slot.h"
#include "core/second_opinion/meeting_quality_pass_service.h"
#include "core/second_opinion/meeting_quality_unit_reviewer.h"

namespace vantoril::app {

// The meeting review's rules. Empty functions mean the second-opinion
// library's own: MeetingQualityPassPolicy::skipReason and
// MeetingQualityUnitReviewer::review. Tests replace them where a step must be
// isolated.
struct MeetingReviewRules {
    // Why a recording is not to be reviewed (none: review it), given the
    // primary result and the machine's physical memory in bytes.
    std::function<core::MeetingQualitySkipReason(const core::TranscriptionResult& primary,
                                                 std::uint64_t physicalMemory)>
        skipReason;
    // Reviews one unit with the coordinator's hooks; their errors pass through.
    std::function<core::MeetingQualityUnitReview(
        const core::MeetingQualityUnit& unit, const std::vector<core::TranscriptWord>& primaryWords,
        const std::vector<core::SpeechLanguage>& languages, const core::SpeechModelID& primaryModel,
        const core::SpeechModelID& secondaryModel, const core::MeetingQualityUnitReviewer::Decode& decode,
        const core::MeetingQualityUnitReviewer::PrepareSecondary& prepareSecondary)>
        unitReviewer;
    // The machine's state when the policy needs it; empty: a sample of the
    // volume holding the home folder.
    std::function<core::DiagnosticSystemState()> systemState;
    // Installed memory in bytes; absent: the machine's.
    std::optional<std::uint64_t> physicalMemory;
};

struct TranscriptionCoordinatorOptions {
    // The on-device engine (required).
    std::shared_ptr<LocalSpeechEngine> local;
    // Reads the cloud key on every call; empty text means no key. The
    // application passes KeychainStore::openAIKey.
    std::function<std::string()> cloudAPIKeyProvider;
    // The cloud engine's addresses; empty: the provider's own.
    std::string cloudAPIBaseURL;
    std::string cloudRealtimeURL;
    // Folder of the cloud engine's resumable checkpoints.
    std::filesystem::path cloudCheckpointRoot;
    platform::HttpSessionConfig cloudSession;
    MeetingReviewRules meetingReview;
    // Times the drift decisions it reports.
    const base::Clock* clock = &base::continuousClock();
};

class TranscriptionCoordinator final : public TranscriptionCoordinating {
public:
    explicit TranscriptionCoordinator(TranscriptionCoordinatorOptions options);
    ~TranscriptionCoordinator() override;
    TranscriptionCoordinator(const TranscriptionCoordinator&) = delete;
    TranscriptionCoordinator& operator=(const TranscriptionCoordinator&) = delete;

    base::Async<void> setDriftFallbackObserver(DriftFallbackObserver observer) override;
    base::Async<void> configureCloud(cloud::RealtimeDelay realtimeDelay, double maximumAudioDuration) override;
    base::Async<void> validateCloudCredentials() override;
    base::Async<bool> isInstalled(core::SpeechModelID model) override;
    base::Async<std::optional<std::int64_t>> installedSizeBytes(core::SpeechModelID model) override;
    base::Async<void> prepare(core::SpeechModelID model, core::PreparationProgressHandler progress) override;
    base::Async<void> remove(core::SpeechModelID model) override;
    base::Async<void> startStreaming(core::StreamingSessionConfiguration configuration,
                                     core::PartialTextHandler onPartial) override;
    base::Async<void> append(std::vector<float> samples) override;
    base::Async<core::TranscriptionResult> finishStreaming() override;
    base::Async<void> cancelStreaming() override;
    base::Async<core::TranscriptionResult> transcribeFile(core::TranscriptionRequest request) override;
    base::Async<core::TranscriptionResult> transcribeSamples(
        std::vector<float> samples, core::StreamingSessionConfiguration configuration) override;
    base::Async<MeetingQualityPassPreparation> prepareMeetingQualityPass(
        std::filesystem::path audio, core::TranscriptionResult primary,
        std::vector<core::SpeechLanguage> languages) override;
    base::Async<core::MeetingQualityUnitReview> reviewMeetingQualityUnit(std::filesystem::path audio,
                                                                         core::MeetingQualityUnit unit,
                                                                         std::vector<core::TranscriptWord> primaryWords,
                                                                         std::vector<core::SpeechLanguage> languages,
                                                                         core::SpeechModelID secondaryModel) override;
    base::Async<void> releaseMeetingQualityPass(std::filesystem::path audio) override;

    // The cloud engine in use now (replaced by configureCloud).
    std::shared_ptr<cloud::OpenAISpeechEngine> cloudEngine() const;

    // The meeting review's operations as blocking calls, for the meeting
    // quality pass service, which runs on a thread of its own. Lives as long
    // as the coordinator.
    core::MeetingQualityCoordinating& meetingQualityCoordinating() { return meetingQuality_; }

private:
    // Forwards the pass service's blocking calls to the coordinator.
    class MeetingQuality final : public core::MeetingQualityCoordinating {
    public:
        explicit MeetingQuality(TranscriptionCoordinator& owner) : owner_(owner) {}
        std::pair<std::optional<core::MeetingQualityPreparation>, core::MeetingQualitySkipReason>
        prepareMeetingQualityPass(const std::filesystem::path& audio, const core::TranscriptionResult& primary,
                                  const std::vector<core::SpeechLanguage>& languages) override {
            return owner_.prepareMeetingQualityPassNow(audio, primary, languages);
        }
        core::MeetingQualityUnitReview reviewMeetingQualityUnit(const std::filesystem::path& audio,
                                                                const core::MeetingQualityUnit& unit,
                                                                const std::vector<core::TranscriptWord>& primaryWords,
                                                                const std::vector<core::SpeechLanguage>& languages,
                                                                const core::SpeechModelID& secondaryModelID) override {
            return owner_.reviewMeetingQualityUnitNow(audio, unit, primaryWords, languages, secondaryModelID);
        }
        void releaseMeetingQualityPass(const std::filesystem::path& audio) noexcept override {
            owner_.releaseMeetingQualityPassNow(audio);
        }

    private:
        TranscriptionCoordinator& owner_;
    };

    struct Lease {
        core::SpeechModelID modelID;
        bool loadedByReview = false;
    };
    class ForegroundScope;
    class ModelUse;
    class ModelRemoval;

    // The blocking bodies of the operations, run on worker threads.
    std::shared_ptr<core::SpeechEngine> engineFor(const core::SpeechModelID& model) const;  // under mutex_
    std::shared_ptr<core::SpeechEngine> resolve(const core::SpeechModelID& model) const;
    void waitForBackgroundWork(std::unique_lock<std::mutex>& lock);
    void configureCloudNow(cloud::RealtimeDelay realtimeDelay, double maximumAudioDuration);
    void prepareNow(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress);
    void removeNow(const core::SpeechModelID& model);
    void startStreamingNow(const core::StreamingSessionConfiguration& configuration,
                           const core::PartialTextHandler& onPartial);
    core::TranscriptionResult finishStreamingNow();
    void cancelStreamingNow() noexcept;
    core::TranscriptionResult transcribeFileNow(const core::TranscriptionRequest& request);
    core::TranscriptionResult transcribeSamplesNow(const std::vector<float>& samples,
                                                   const core::StreamingSessionConfiguration& configuration);
    core::TranscriptionResult driftFallback(
        const core::TranscriptionResult& primary, const std::vector<core::SpeechLanguage>& languages,
        const std::function<core::TranscriptionResult(const core::SpeechModelID&)>& rerun);
    void prewarmFallback(const core::SpeechModelID& model);
    // A model that foreground work prepared or used is never unloaded by a review.
    void noteForegroundUse(const core::SpeechModelID& model);  // under mutex_

    MeetingQualityPassPreparation prepareMeetingQualityPassNow(const std::filesystem::path& audio,
                                                               const core::TranscriptionResult& primary,
                                                               const std::vector<core::SpeechLanguage>& languages);
    core::MeetingQualityUnitReview reviewMeetingQualityUnitNow(const std::filesystem::path& audio,
                                                               const core::MeetingQualityUnit& unit,
                                                               const std::vector<core::TranscriptWord>& primaryWords,
                                                               const std::vector<core::SpeechLanguage>& languages,
                                                               const core::SpeechModelID& secondaryModel);
    void prepareSecondaryForReview(const core::SpeechModelID& model, const std::filesystem::path& audio);
    core::MeetingQualityCandidate decodeForReview(const std::filesystem::path& audio,
                                                  const core::MeetingQualityUnit& unit,
                                                  const core::SpeechModelID& model,
                                                  const std::vector<core::SpeechLanguage>& languages);
    void releaseMeetingQualityPassNow(const std::filesystem::path& audio) noexcept;

    std::shared_ptr<cloud::OpenAISpeechEngine> makeCloud(cloud::RealtimeDelay realtimeDelay,
                                                         double maximumAudioDuration) const;

    const TranscriptionCoordinatorOptions options_;
    const std::shared_ptr<LocalSpeechEngine> local_;
    MeetingQuality meetingQuality_{*this};

    mutable std::mutex mutex_;  // guards every field below
    std::condition_variable_any changed_;
    std::shared_ptr<cloud::OpenAISpeechEngine> cloud_;
    core::SpeechEngineRegistry engines_;
    cloud::RealtimeDelay cloudRealtimeDelay_ = cloud::RealtimeDelay::low;
    double cloudMaximumAudioDuration_ = cloud::OpenAIConfiguration::defaultMaximumAudioDuration;
    core::StreamingSessionSlot streamingSlot_;
    core::BackgroundWorkGate backgroundWork_;
    std::shared_ptr<base::Task<core::MeetingQualityCandidate>> reviewDecode_;
    DriftFallbackObserver driftFallbackObserver_;
    bool fallbackPrewarmRunning_ = false;
    std::map<std::filesystem::path, Lease> meetingQualityModelLeases_;
    // Operations using a model, and models being removed (removal waits for
    // the uses to end, and new uses wait for the removal).
    std::map<std::string, int> modelUses_;
    std::set<std::string> modelsBeingRemoved_;
    base::Task<void> fallbackPrewarm_;  // last: its thread takes mutex_ as it ends
};

}  // namespace vantoril::app
