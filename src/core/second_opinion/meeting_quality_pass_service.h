#pragma once
// Reviews one saved meeting recording a second time in the background: asks
// the coordinator for a plan, resumes from the entry's checkpoint when it
// still fits, checks the resource gate and has the coordinator review every
// open unit in turn, checkpoints after each unit and composes the result.
// Never throws: every ending is an outcome that tells the caller which
// transcript to keep. A cancel before or during a unit ends the pass as
// pending with the checkpoint holding every unit finished before it, so the
// next pass continues there.

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/concurrency/task.h"
#include "base/error/error.h"
#include "base/value/uuid.h"
#include "core/diagnostics/diagnostic_system_records.h"
#include "core/models/meeting_quality_state.h"
#include "core/models/speech_language.h"
#include "core/models/transcription_result.h"
#include "core/second_opinion/meeting_quality_checkpoint.h"
#include "core/second_opinion/meeting_quality_records.h"

namespace vantoril::core {

// Thrown by the coordinator's unit review when interactive transcription has
// priority: the pass ends pending and resumes later.
class MeetingReviewDeferral : public base::Error {
public:
    MeetingReviewDeferral();
};

// What the pass needs of the component that owns the engines. Calls come from
// the pass's own thread, one at a time.
class MeetingQualityCoordinating {
public:
    virtual ~MeetingQualityCoordinating() = default;

    // The plan and the secondary model, or none with the reason the pass
    // cannot run (cancelled when the calling task was cancelled). Never throws.
    virtual std::pair<std::optional<MeetingQualityPreparation>, MeetingQualitySkipReason> prepareMeetingQualityPass(
        const std::filesystem::path& audio, const TranscriptionResult& primary,
        const std::vector<SpeechLanguage>& languages) = 0;

    // The review of one unit. Throws base::CancellationError when the calling
    // task is cancelled, MeetingReviewDeferral, or a decoding error.
    virtual MeetingQualityUnitReview reviewMeetingQualityUnit(const std::filesystem::path& audio,
                                                              const MeetingQualityUnit& unit,
                                                              const std::vector<TranscriptWord>& primaryWords,
                                                              const std::vector<SpeechLanguage>& languages,
                                                              const SpeechModelID& secondaryModelID) = 0;

    // Gives back what the preparation took. Never throws.
    virtual void releaseMeetingQualityPass(const std::filesystem::path& audio) noexcept = 0;
};

struct MeetingQualityPassOutcome {
    // The composed transcript when the pass completed, else the primary.
    TranscriptionResult result;
    MeetingQualityReport report;
    // The coordinator asked for the pass to wait for interactive work.
    bool deferred = false;

    friend bool operator==(const MeetingQualityPassOutcome&, const MeetingQualityPassOutcome&) = default;
};

class MeetingQualityPassService {
public:
    using SystemState = std::function<DiagnosticSystemState()>;

    // `systemState` samples the machine before every unit (the application
    // passes homeVolumeState). The coordinator and the store must outlive the
    // service. It keeps no state of its own between or during passes; callers
    // run at most one pass per history entry at a time.
    MeetingQualityPassService(MeetingQualityCoordinating& coordinator, const MeetingQualityCheckpointStore& checkpoints,
                              SystemState systemState);

    // The machine's current state for the volume of the user's home folder.
    static DiagnosticSystemState homeVolumeState();

    // Runs one pass on the calling thread, honouring the current task's
    // cancellation before each unit and, through the coordinator, inside it.
    MeetingQualityPassOutcome review(const base::UUID& id, const std::filesystem::path& audio,
                                     const TranscriptionResult& primary,
                                     const std::vector<SpeechLanguage>& languages) const;

    // Runs one pass on a background task of its own; cancel() on the task
    // cancels the pass. The service must outlive the task.
    base::Task<MeetingQualityPassOutcome> start(base::UUID id, std::filesystem::path audio, TranscriptionResult primary,
                                                std::vector<SpeechLanguage> languages) const;

private:
    MeetingQualityCoordinating& coordinator_;
    const MeetingQualityCheckpointStore& checkpoints_;
    SystemState systemState_;
};

}  // namespace vantoril::core
