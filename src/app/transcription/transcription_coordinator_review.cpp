// The coordinator's side of the second-opinion passes: the language-drift
// fallback after a transcription, and the meeting review's preparation,
// unit decodes and release. Review decodes are background work: they start
// only while nothing in the foreground runs and no live session exists, and
// the next foreground operation cancels them.

#include <unistd.h>

#include <cstdlib>

#include "app/transcription/transcription_coordinator.h"
#include "app/transcription/transcription_coordinator_scopes.h"
#include "base/concurrency/cancellation.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "core/second_opinion/drift_fallback_pass.h"
#include "core/diagnostics/diagnostic_environment.h"
#include "core/second_opinion/language_drift_fallback.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"

namespace vantoril::app {

using core::MeetingQualitySkipReason;
using core::SpeechModelID;
using core::TranscriptionResult;

namespace {

// Gives a recording one lease key however its path is spelled: from /rec, "a/../b.wav" becomes
// "/rec/b.wav". The work is lexical, so symbolic links are not resolved. If the absolute path
// cannot be formed, the path is normalized as given instead of throwing, which the noexcept
// release relies on.
std::filesystem::path standardized(const std::filesystem::path& audio) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(audio, error);
    return (error ? audio : absolute).lexically_normal();
}

// Returns 0 when either figure is unavailable, since sysconf reports failure as -1. Each factor is
// widened before multiplying: 4194304 pages of 4096 bytes give 17179869184.
std::uint64_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace

// MARK: - Drift fallback

TranscriptionResult TranscriptionCoordinator::driftFallback(
    const TranscriptionResult& primary, const std::vector<core::SpeechLanguage>& languages,
    const std::function<TranscriptionResult(const SpeechModelID&)>& rerun) {
    core::DriftFallbackPass::Hooks hooks;
    hooks.isInstalled = [this](const SpeechModelID& model) { return local_->isInstalled(model); };
    hooks.isResident = [this](const SpeechModelID& model) { return local_->isPrepared(model); };
    // Starts the load on a detached task and returns, so this transcription does not wait for the
    // model.
    hooks.onNotResident = [this](const SpeechModelID& model) { prewarmFallback(model); };
    hooks.rerun = rerun;
    hooks.report = [this](const core::DriftFallbackPass::Report& report) {
        DriftFallbackObserver observer;
        {
            // The observer is copied under the lock and called after it is released, so it may
            // call back into the coordinator without deadlocking on the non-recursive mutex.
            std::lock_guard lock(mutex_);
            observer = driftFallbackObserver_;
        }
        if (!observer) return;
        observer(core::diagnostic_events::TranscriptionFallback::make(report.primary, report.fallback, report.action,
                                                                      std::max<std::int64_t>(report.durationMs, 0)));
    };
    return core::DriftFallbackPass::apply(primary, languages, hooks, *options_.clock);
}

void TranscriptionCoordinator::prewarmFallback(const SpeechModelID& model) {
    base::Task<void> finished;
    {
        std::lock_guard lock(mutex_);
        // One preparation runs at a time. A request arriving meanwhile is dropped, even for
        // another model. The flag is tested and set under one lock, so two callers cannot both
        // start a load.
        if (fallbackPrewarmRunning_) return;
        fallbackPrewarmRunning_ = true;
        noteForegroundUse(model);
        // The finished task of an earlier preparation is joined outside the
        // lock; its thread passed its last use of the lock already.
        finished = std::move(fallbackPrewarm_);
        // Detached from the dictation: its end must not stop the load.
        fallbackPrewarm_ = base::Task<void>::detached([this, model] {
            // The use ends with this try block, before the lock below is taken. The flag is then
            // cleared after success and failure alike, otherwise no later preparation could start.
            try {
                ModelUse use(*this, model);
                local_->prepareInstalled(model);
            } catch (...) {
                // The next drift decision finds the model not resident again.
            }
            std::lock_guard lock(mutex_);
            fallbackPrewarmRunning_ = false;
        });
    }
}

// MARK: - Meeting review

MeetingQualityPassPreparation TranscriptionCoordinator::prepareMeetingQualityPassNow(
    const std::filesystem::path& audio, const TranscriptionResult& primary,
    const std::vector<core::SpeechLanguage>& languages) {
    // The checks up to the installed test load nothing, so their early returns have nothing to
    // undo.
    if (base::isCancelled()) return {std::nullopt, MeetingQualitySkipReason::cancelled};
    const auto& rules = options_.meetingReview;
    const std::uint64_t memory = rules.physicalMemory.value_or(physicalMemory());
    // An injected rule replaces the policy entirely. Otherwise the policy receives a callable, so
    // the system state is sampled only if it asks for it.
    const MeetingQualitySkipReason reason =
        rules.skipReason ? rules.skipReason(primary, memory)
                         : core::MeetingQualityPassPolicy::skipReason(primary, memory, [&rules] {
                               if (rules.systemState) return rules.systemState();
                               const char* home = std::getenv("HOME");
                               return core::DiagnosticSystemSampler::current(home && *home ? home : "/");
                           }).value_or(MeetingQualitySkipReason::none);
    if (reason != MeetingQualitySkipReason::none) return {std::nullopt, reason};
    const auto secondary = core::LanguageDriftFallback::fallbackModel(languages);
    if (!secondary) return {std::nullopt, MeetingQualitySkipReason::unsupportedPrimary};
    if (!local_->isInstalled(*secondary)) return {std::nullopt, MeetingQualitySkipReason::secondaryNotInstalled};

    std::vector<core::MeetingQualityUnit> units;
    bool loadedHere = false;
    try {
        {
            ModelUse use(*this, *secondary);
            // Must be read before the load, after which the model would be resident either way. If
            // dictation had already loaded it, this is false and the lease will not ask for an
            // unload.
            loadedHere = !local_->isPrepared(*secondary);
            local_->prepareInstalled(*secondary);
        }
        // No audio has been prepared yet at this point, so only a model loaded by this call is
        // undone.
        if (base::isCancelled()) {
            if (loadedHere) local_->unloadResidentModel(*secondary);
            return {std::nullopt, MeetingQualitySkipReason::cancelled};
        }
        units = local_->prepareMeetingQualityAudio(audio);
    } catch (...) {
        // Also reached when the model load itself threw, before any audio was prepared.
        local_->releaseMeetingQualityAudio(audio);
        const bool cancelled = base::isCancellation(std::current_exception());
        return {std::nullopt, cancelled ? MeetingQualitySkipReason::cancelled : MeetingQualitySkipReason::failed};
    }
    if (base::isCancelled()) {
        local_->releaseMeetingQualityAudio(audio);
        return {std::nullopt, MeetingQualitySkipReason::cancelled};
    }
    {
        // The lease is recorded last, so a preparation that fails or is cancelled adds none.
        std::lock_guard lock(mutex_);
        // Only a model this review loaded is unloaded when it ends.
        meetingQualityModelLeases_[standardized(audio)] = Lease{*secondary, loadedHere};
    }
    return {core::MeetingQualityPreparation{std::move(units), *secondary}, MeetingQualitySkipReason::none};
}

core::MeetingQualityUnitReview TranscriptionCoordinator::reviewMeetingQualityUnitNow(
    const std::filesystem::path& audio, const core::MeetingQualityUnit& unit,
    const std::vector<core::TranscriptWord>& primaryWords, const std::vector<core::SpeechLanguage>& languages,
    const SpeechModelID& secondaryModel) {
    // Both callbacks capture this call's parameters by reference, so a reviewer must not keep them
    // after it returns.
    const core::MeetingQualityUnitReviewer::Decode decode = [&](const SpeechModelID& model) {
        return decodeForReview(audio, unit, model, languages);
    };
    const core::MeetingQualityUnitReviewer::PrepareSecondary prepareSecondary = [&] {
        prepareSecondaryForReview(secondaryModel, audio);
    };
    const SpeechModelID& primaryModel = core::VantorilModels::parakeetTDTSpanishBatch;
    if (options_.meetingReview.unitReviewer) {
        return options_.meetingReview.unitReviewer(unit, primaryWords, languages, primaryModel, secondaryModel, decode,
                                                   prepareSecondary);
    }
    return core::MeetingQualityUnitReviewer::review(unit, primaryWords, languages, primaryModel, secondaryModel, decode,
                                                    prepareSecondary, *options_.clock);
}

void TranscriptionCoordinator::prepareSecondaryForReview(const SpeechModelID& model,
                                                         const std::filesystem::path& audio) {
    // A resident model returns here with its lease untouched, so a model someone else loaded is
    // not marked as the review's.
    if (local_->isPrepared(model)) return;
    base::checkCancellation();
    {
        std::lock_guard lock(mutex_);
        // The lock covers only this check and is released before the load, because engine calls
        // never run under it.
        if (streamingSlot_.isOccupied() || backgroundWork_.isForegroundActive()) throw core::MeetingReviewDeferral();
    }
    {
        ModelUse use(*this, model);
        local_->prepareInstalled(model);
    }
    // Marks the lease only after the load succeeded. For example, a model resident at preparation
    // has a false flag; if it was unloaded since and reloaded here, the flag turns true and
    // release may unload it. A lease that is gone or names another model is left alone.
    std::lock_guard lock(mutex_);
    const auto lease = meetingQualityModelLeases_.find(standardized(audio));
    if (lease != meetingQualityModelLeases_.end() && lease->second.modelID == model)
        lease->second.loadedByReview = true;
}

core::MeetingQualityCandidate TranscriptionCoordinator::decodeForReview(
    const std::filesystem::path& audio, const core::MeetingQualityUnit& unit, const SpeechModelID& model,
    const std::vector<core::SpeechLanguage>& languages) {
    std::shared_ptr<base::Task<core::MeetingQualityCandidate>> decode;
    {
        // The check and the count happen under one lock, so no foreground
        // operation can begin between them unseen.
        std::lock_guard lock(mutex_);
        // The slot is tested first: with a live session the background count is never raised, so
        // the throw leaves nothing to give back.
        if (streamingSlot_.isOccupied() || !backgroundWork_.beginBackground()) throw core::MeetingReviewDeferral();
        try {
            // Inherits the caller's cancellation; a foreground operation
            // cancels it through reviewDecode_.
            decode = std::make_shared<base::Task<core::MeetingQualityCandidate>>(
                [local = local_, audio, unit, model, languages] {
                    // The task owns copies of its inputs and a share of the engine.
                    return local->meetingQualityCandidate(audio, unit, model, languages);
                });
        } catch (...) {
            // Without a task nothing would end the background work later, so the count is given
            // back here.
            auto waiters = backgroundWork_.endBackground();
            for (auto& waiter : waiters) waiter.resume();
            changed_.notify_all();
            throw;
        }
        // Published under the lock that raised the count, so foreground work that sees a running
        // decode can also find the task to cancel.
        reviewDecode_ = decode;
    }
    std::optional<core::MeetingQualityCandidate> candidate;
    std::exception_ptr error;
    // The error is held rather than thrown at once, so the count is returned on both paths.
    try {
        candidate = decode->wait();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        // Cleared only if it is still this decode, so another one published meanwhile stays
        // cancellable.
        if (reviewDecode_ == decode) reviewDecode_.reset();
        // Waiters only set a flag under this lock; they are woken below.
        for (auto& waiter : backgroundWork_.endBackground()) waiter.resume();
    }
    changed_.notify_all();
    if (!error) return std::move(*candidate);
    // A cancelled decode whose caller is not cancelled was stopped from outside, so it becomes a
    // deferral. If the caller was cancelled, the cancellation passes through, as does any other
    // error.
    if (base::isCancellation(error) && !base::isCancelled()) throw core::MeetingReviewDeferral();
    std::rethrow_exception(error);
}

void TranscriptionCoordinator::releaseMeetingQualityPassNow(const std::filesystem::path& audio) noexcept {
    // The audio is released on every path, even when no lease exists or the model stays loaded.
    local_->releaseMeetingQualityAudio(audio);
    SpeechModelID unload;
    {
        std::lock_guard lock(mutex_);
        const auto found = meetingQualityModelLeases_.find(standardized(audio));
        if (found == meetingQualityModelLeases_.end()) return;
        // Copied because the erase invalidates the iterator. The lease goes even when the model is
        // kept, so a repeated release stops at the lookup.
        const Lease lease = found->second;
        meetingQualityModelLeases_.erase(found);
        if (!lease.loadedByReview) return;
        if (streamingSlot_.modelID() == lease.modelID) return;
        // Any foreground or background work keeps the model loaded, whichever model that work
        // uses; the next check covers uses of this model alone.
        if (backgroundWork_.isForegroundActive() || !backgroundWork_.isBackgroundIdle()) return;
        if (modelUses_.contains(lease.modelID.rawValue)) return;
        unload = lease.modelID;
    }
    local_->unloadResidentModel(unload);
}

}  // namespace vantoril::app
