// Model preparation with its bookkeeping, the crash snapshot's companions,
// and the stall watchdog that watches a stopped capture while it waits.

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/store/app_store.h"
#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "base/fs/xdg.h"
#include "base/log/logger.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "core/diagnostics/diagnostic_environment.h"
#include "core/models/raw_enum.h"
#include "app/store/store_logs.h"

namespace vantoril::app {

// Prepares a speech model through the coordinator while keeping readiness, caller counts and
// diagnostics in step, and follows a stopped capture that has to wait. prepareModel catches a
// failure, finishes its bookkeeping and only then rethrows, so callers such as runDownload still
// see it. For a waiting capture, beginWaiting notes the cause and starts runStallWatchdog, which
// first marks the stall and later, for a model load only, abandons the capture through runAbandon.
// The session id, the waiting cause and the stall are shared state and may change across each
// wait, so they are tested again before use.
base::Async<void> AppStore::prepareModel(core::SpeechModelID model, core::DiagnosticPrepareTrigger trigger,
                                         core::PreparationProgressHandler progress) {
    const StoreLifetime life = lifetime();
    const auto started = deps_.sleepClock.now();
    base::Clock& sleepClock = deps_.sleepClock;
    core::DiagnosticRecorder& diagnostics = deps_.diagnostics;
    // Read before the first wait, because a successful preparation sets the flag. Two first
    // preparations that overlap can both count as cold.
    const bool coldProcess = !didPrepareAnyModel();
    // The number of callers already preparing this model, without this one. The first caller sees
    // 0 and stores 1, a second sees 1 and stores 2; the number seen goes into the event.
    int callers = 0;
    if (auto found = prepareCallers().find(model); found != prepareCallers().end()) callers = found->second;
    prepareCallers_.update([&](auto& counts) { counts[model] = callers + 1; }, observation_);
    // A caller that joins a running preparation must not restart its start time.
    if (!engineReadiness().isPreparing(model)) setEngineReadiness(EngineReadiness::preparing(model, now()));

    // The system probe reads the file system: off the GUI thread.
    base::Task<core::DiagnosticSystemState> probe(
        [] { return core::DiagnosticSystemSampler::current(base::fs::homeDirectory()); });
    std::optional<core::DiagnosticSystemState> system;
    try {
        system = co_await std::move(probe);
    } catch (...) {
        // A missing sample only leaves the event without it.
    }
    const std::int64_t cacheBefore = core::DiagnosticANECache::compiledEntryCount();

    auto timer = std::make_shared<core::ModelPrepareStageTimer>();
    std::exception_ptr failure;
    if (!life.expired()) {
        // Captures the shared timer and the caller's handler but not the store, so a late report
        // cannot reach a store that has gone. The handler may be empty and is tested before the
        // call.
        core::PreparationProgressHandler onProgress = [timer, progress](const core::ModelPreparationProgress& report) {
            if (report.stage) timer->mark(*report.stage);
            if (progress) progress(report);
        };
        auto work = deps_.coordinator.prepare(model, onProgress);
        try {
            co_await work;
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        // A store that went during the probe is treated as a cancellation, so the caller gets an
        // exception rather than an apparent success.
        failure = std::make_exception_ptr(base::CancellationError());
    }
    // From here on members are used, so a vanished store ends the work: the failure is passed on,
    // but readiness, event and caller count are left out.
    if (life.expired()) {
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    const bool cancelled = failure && base::isCancellation(failure);
    if (!failure) {
        didPrepareAnyModel_.assign(true, observation_);
        setEngineReadiness(EngineReadiness::ready(model));
    } else {
        // A cancelled load goes back to cold, since stopping it says nothing bad about the model.
        setEngineReadiness(cancelled ? EngineReadiness::cold() : EngineReadiness::failed(model));
    }

    const std::int64_t cacheAfter = core::DiagnosticANECache::compiledEntryCount();
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(sleepClock.now() - started);
    std::optional<core::DiagnosticErrorKind> errorKind;
    if (failure) errorKind = core::DiagnosticErrorKind::of(failure);
    auto stages = timer->finish();
    // The new cache entries are the growth between the two counts, floored at zero because entries
    // can also disappear: 12 then 15 gives 3, 12 then 10 gives 0. A cancellation is logged here
    // with its own outcome but not as an error event below.
    diagnostics.log(core::diagnostic_events::ModelPrepare::make(
        model, trigger,
        !failure ? core::DiagnosticOutcome::succeeded
                 : (cancelled ? core::DiagnosticOutcome::cancelled : core::DiagnosticOutcome::failed),
        std::max<std::int64_t>(0, duration.count()), callers, coldProcess,
        std::max<std::int64_t>(0, cacheAfter - cacheBefore), cacheAfter,
        stages.isEmpty() ? std::nullopt : std::optional(stages), system, errorKind));
    if (failure && !cancelled) {
        diagnostics.log(core::diagnostic_events::ErrorEvent::fromError(core::DiagnosticErrorDomain::models, failure,
                                                                       core::DiagnosticErrorStage::prepare));
    }

    prepareCallers_.update(
        [&](auto& counts) {
            auto found = counts.find(model);
            // A missing entry counts as this caller alone, giving 0 remaining. Otherwise 2 becomes
            // 1 and stays, while 1 becomes 0 and the entry is erased, so the map holds just the
            // models still being prepared.
            const int remaining = (found == counts.end() ? 1 : found->second) - 1;
            if (remaining < 1) {
                if (found != counts.end()) counts.erase(found);
            } else {
                found->second = remaining;
            }
        },
        observation_);
    // Last on purpose: rethrowing earlier would leave the caller count too high.
    if (failure) std::rethrow_exception(failure);
}

// Marks each cloud model ready on the strength of the key alone, with no check per model.
void AppStore::markCloudReady() {
    setOpenAICredentialState(OpenAICredentialState::valid());
    for (const auto& descriptor : core::VantorilModels::cloud()) {
        setModelState(ModelRuntimeState{
            descriptor.id, ModelRuntimeState::Status::of(ModelRuntimeState::Status::Kind::ready), std::nullopt});
    }
}

// The cause is replaced even when a stall is already shown. The running watchdog reads it again
// before abandoning, so a capture that has moved on from the model load is no longer given up.
// With no stall shown, the old watchdog is cancelled and the new cause gets its full delay.
void AppStore::beginWaiting(core::DiagnosticStallCause cause) {
    captureWaitingOn_.assign(cause, observation_);
    persistSnapshot();
    // A stall already shown keeps its schedule and its cause.
    if (captureStall()) return;
    if (const auto& task = stallWatchdogTask_.get()) task->cancel();
    const auto warning = cause == core::DiagnosticStallCause::modelPrepare
                             ? deps_.timings.stallWarningDelay
                             : deps_.timings.stallTranscriptionWarningDelay;
    stallWatchdogTask_.assign(startTask(runStallWatchdog(lifetime(), warning, deps_.timings.stallAbandonDelay)),
                              observation_);
}

// Both delays count from the start of the wait. With a warning at 10 s and abandonment at 45 s,
// the second sleep lasts 35 s; if abandonment is set before the warning, it lasts zero.
base::Async<void> AppStore::runStallWatchdog(StoreLifetime life, base::Clock::Duration warning,
                                             base::Clock::Duration abandon) {
    if (life.expired()) co_return;
    base::Clock& clock = deps_.sleepClock;
    try {
        co_await base::sleepAsync(warning, clock);
    } catch (const base::CancellationError&) {
        co_return;
    }
    if (life.expired() || base::isCancelled()) co_return;
    // A capture that has left finalizing is no longer waiting, so no stall is shown.
    if (!recordingPhase().is(RecordingPhase::Kind::finalizing)) co_return;
    markCaptureStalled();
    try {
        co_await base::sleepAsync(std::max(abandon - warning, base::Clock::Duration::zero()), clock);
    } catch (const base::CancellationError&) {
        co_return;
    }
    if (life.expired() || base::isCancelled()) co_return;
    // Only a wait for the model is ended automatically. A slow transcription stays marked as
    // stalled and this task simply ends.
    if (recordingPhase().is(RecordingPhase::Kind::finalizing) &&
        captureWaitingOn() == core::DiagnosticStallCause::modelPrepare) {
        abandonStalledCapture(core::DiagnosticStallResolution::watchdogAbandoned,
                              core::DiagnosticPhaseTrigger::watchdog);
    }
}

void AppStore::markCaptureStalled() {
    // The first mark wins, so a repeated call neither resets the stall's start time nor logs it
    // twice.
    if (captureStall() || !captureWaitingOn()) return;
    const auto cause = *captureWaitingOn();
    setCaptureStall(CaptureStall{cause, now(), activeModelID()});
    if (deps_.showStalledCapsule) deps_.showStalledCapsule();
    deps_.diagnostics.log(core::diagnostic_events::CaptureStalled::make(
        diagnosticPhase(recordingPhase()), millisecondsSincePhaseEntered(), cause, activeModelID()));
    captureLog().error("Capture stalled waiting for {}", core::toString(cause));
}

// Only logs the outcome; the stall itself stays set here.
void AppStore::resolveStallIfNeeded() {
    if (!captureStall()) return;
    deps_.diagnostics.log(core::diagnostic_events::CaptureStallResolved::make(
        diagnosticPhase(recordingPhase()), millisecondsSincePhaseEntered(), captureStall()->waitingOn,
        core::DiagnosticStallResolution::completed, false));
}

// Needs both a session and a marked stall. It may be called from inside the watchdog it cancels,
// so the rest runs in a task of its own.
void AppStore::abandonStalledCapture(core::DiagnosticStallResolution resolution, core::DiagnosticPhaseTrigger trigger) {
    if (!captureSession_.id || !captureStall()) return;
    if (const auto& task = stallWatchdogTask_.get()) task->cancel();
    stallWatchdogTask_.assign(nullptr, observation_);
    setPendingPhaseTrigger(trigger);
    startTask(runAbandon(lifetime(), captureSession_.id, *captureStall(), resolution));
}

base::Async<void> AppStore::runAbandon(StoreLifetime life, std::optional<base::UUID> sessionID, CaptureStall stall,
                                       core::DiagnosticStallResolution resolution) {
    // The id was copied when the task was requested. If another capture has begun since, the ids
    // differ and the new one is left alone.
    if (life.expired() || captureSession_.id != sessionID) co_return;
    // Stands as the result when no abandon handler is set, so the event then reports nothing kept.
    auto outcome = RecordingRetentionOutcome::discarded;
    if (deps_.abandonStalledCapture) {
        auto work = deps_.abandonStalledCapture(sessionID);
        outcome = co_await work;
    }
    if (life.expired()) co_return;
    // A transcription of this capture that ends later is an orphan now.
    captureSession_.id.reset();
    // The phase is given outright, not read from recordingPhase, which may have changed during the
    // wait. The last argument is true for outcomes other than discarded.
    deps_.diagnostics.log(core::diagnostic_events::CaptureStallResolved::make(
        core::DiagnosticCapturePhase::finalizing, millisecondsSincePhaseEntered(), stall.waitingOn, resolution,
        outcome != RecordingRetentionOutcome::discarded));
    const std::string_view subject = stall.waitingOn == core::DiagnosticStallCause::modelPrepare
                                         ? "The model took too long to load"
                                         : "Transcription took too long";
    setNotice(stalledCaptureNotice(outcome, subject));
    captureLog().error("Capture abandoned while waiting for {}", core::toString(stall.waitingOn));
}

}  // namespace vantoril::app
