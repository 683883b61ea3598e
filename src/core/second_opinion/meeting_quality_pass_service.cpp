/*
 * Runs one meeting review from preparation to the composed transcript, unit by unit, and can
 * resume where an earlier pass stopped. The coordinator plans the units and reads them, the
 * checkpoint store keeps finished unit reviews between passes, and the pass policy judges
 * resources and composes the result. Reviews gather in a single checkpoint object that is saved
 * after each new unit while saving works. Once preparation has succeeded, a pass that finishes or
 * stops inside the unit loop releases the coordinator before returning. A stop hands back the
 * primary transcript with a report giving the reason.
 */
#include "core/second_opinion/meeting_quality_pass_service.h"

#include <set>

#include "base/concurrency/cancellation.h"
#include "base/fs/xdg.h"
#include "core/diagnostics/diagnostic_environment.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"

namespace vantoril::core {

namespace {

// Ways a prepared pass can end early. The first three are derived from an exception by classify;
// the last comes from the resource check in the unit loop.
enum class Stop { cancelled, deferred, failed, insufficientResources };

// Cancelled and deferred give the same pending report; only the outcome's last field tells them
// apart.
MeetingQualityPassOutcome stopped(const TranscriptionResult& primary, std::size_t unitCount,
                                  const std::vector<MeetingQualityUnitReview>& inHand, Stop stop) {
    MeetingQualityReport report;
    switch (stop) {
        case Stop::cancelled:
        case Stop::deferred:
            report.state = MeetingQualityReviewState::pending;
            report.skipReason = MeetingQualitySkipReason::cancelled;
            break;
        case Stop::failed:
            report.state = MeetingQualityReviewState::failedOpen;
            report.skipReason = MeetingQualitySkipReason::failed;
            break;
        case Stop::insufficientResources:
            report.state = MeetingQualityReviewState::failedOpen;
            report.skipReason = MeetingQualitySkipReason::insufficientMemory;
            break;
    }
    report.unitCount = static_cast<std::int64_t>(unitCount);
    report.reviewedUnitCount = static_cast<std::int64_t>(inHand.size());
    for (const auto& review : inHand) report.processingTime += review.processingTime;
    return {primary, report, stop == Stop::deferred};
}

// Cancellation is tested first, and the rethrow lets the catch clauses pick out a deferral by
// type. Any other exception counts as a failure. The pointer must not be null.
Stop classify(const std::exception_ptr& error) {
    if (base::isCancellation(error)) return Stop::cancelled;
    try {
        std::rethrow_exception(error);
    } catch (const MeetingReviewDeferral&) {
        return Stop::deferred;
    } catch (...) {
        return Stop::failed;
    }
}

}  // namespace

MeetingReviewDeferral::MeetingReviewDeferral()
    : base::Error("VantorilCore.MeetingReviewDeferral", "deferred", 0,
                  "The meeting review waits for interactive transcription to finish") {}

MeetingQualityPassService::MeetingQualityPassService(MeetingQualityCoordinating& coordinator,
                                                     const MeetingQualityCheckpointStore& checkpoints,
                                                     SystemState systemState)
    : coordinator_(coordinator), checkpoints_(checkpoints), systemState_(std::move(systemState)) {}

DiagnosticSystemState MeetingQualityPassService::homeVolumeState() {
    return DiagnosticSystemSampler::current(base::fs::homeDirectory());
}

MeetingQualityPassOutcome MeetingQualityPassService::review(const base::UUID& id, const std::filesystem::path& audio,
                                                            const TranscriptionResult& primary,
                                                            const std::vector<SpeechLanguage>& languages) const {
    // Without a preparation the review ends here with the primary. Only a cancelled preparation is
    // reported as pending; other reasons count as a decision to keep the primary.
    const auto [preparation, reason] = coordinator_.prepareMeetingQualityPass(audio, primary, languages);
    if (!preparation) {
        MeetingQualityReport report;
        report.state = reason == MeetingQualitySkipReason::cancelled ? MeetingQualityReviewState::pending
                                                                     : MeetingQualityReviewState::keptPrimary;
        report.skipReason = reason;
        return {primary, report, false};
    }

    // Used twice: first as the description a stored file must match, then as the running record
    // that is saved. The reviews start empty because matching ignores them.
    MeetingQualityCheckpoint checkpoint{
        .policyVersion = MeetingQualityPassPolicy::version,
        .identity = MeetingQualityCheckpoint::SourceIdentity::of(audio),
        .primaryModelID = primary.modelID,
        .secondaryModelID = preparation->secondaryModelID,
        .units = preparation->units,
        .completedReviews = {},
    };
    if (auto stored = checkpoints_.load(id, checkpoint))
        checkpoint.completedReviews = std::move(stored->completedReviews);
    // Resumed units are recognised by index: with reviews for units 0 to 2 of 5 stored, the loop
    // goes straight to unit 3.
    std::set<std::int64_t> reviewed;
    for (const auto& review : checkpoint.completedReviews) reviewed.insert(review.unit.index);
    bool checkpointing = true;

    for (const auto& unit : preparation->units) {
        if (reviewed.contains(unit.index)) continue;
        std::exception_ptr error;
        try {
            base::checkCancellation();
            // Sampled afresh before each unit still to be reviewed. Unlike a cancellation or
            // failure, running short deletes the checkpoint, so a later pass begins again at the
            // first unit.
            if (!MeetingQualityPassPolicy::hasSufficientResources(systemState_())) {
                checkpoints_.remove(id);
                coordinator_.releaseMeetingQualityPass(audio);
                return stopped(primary, preparation->units.size(), checkpoint.completedReviews,
                               Stop::insufficientResources);
            }
            // The review is appended only after the call returns, so a unit that throws leaves the
            // list holding finished units alone.
            checkpoint.completedReviews.push_back(coordinator_.reviewMeetingQualityUnit(
                audio, unit, primary.words, languages, preparation->secondaryModelID));
            reviewed.insert(unit.index);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // The checkpoint keeps every unit finished so far for the next pass.
            coordinator_.releaseMeetingQualityPass(audio);
            // The reviewed count includes resumed units: 4 resumed and 2 new out of 10 report 6 of
            // 10.
            return stopped(primary, preparation->units.size(), checkpoint.completedReviews, classify(error));
        }
        if (checkpointing) {
            try {
                checkpoints_.save(checkpoint, id);
            } catch (const std::exception&) {
                // Only resumability is lost: no half-trusted file stays behind.
                checkpoints_.remove(id);
                // The remaining units are still reviewed, but without saving, so a stop from here
                // on leaves nothing to resume.
                checkpointing = false;
            }
        }
    }

    // Resumed and new reviews go in as a copy, in order of completion; compose sorts them by unit.
    // The checkpoint is removed only afterwards, so it is still on disk if composing throws.
    auto [result, report] = MeetingQualityPassPolicy::compose(primary, checkpoint.completedReviews);
    checkpoints_.remove(id);
    coordinator_.releaseMeetingQualityPass(audio);
    return {std::move(result), report, false};
}

// The task owns its copies of the arguments but holds a plain pointer to this service, which must
// therefore outlive it.
base::Task<MeetingQualityPassOutcome> MeetingQualityPassService::start(base::UUID id, std::filesystem::path audio,
                                                                       TranscriptionResult primary,
                                                                       std::vector<SpeechLanguage> languages) const {
    return base::Task<MeetingQualityPassOutcome>(
        [this, id, audio = std::move(audio), primary = std::move(primary), languages = std::move(languages)] {
            return review(id, audio, primary, languages);
        });
}

}  // namespace vantoril::core
