// The doors through which input reaches a capture (the shortcut's press and
// release, Escape, input while busy), the stop, the cancel with its abort,
// the quiet end of a start before its transport, and the budget stops.

#include <utility>

#include "app/store/app_store.h"
#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "base/log/logger.h"
#include "core/catalog/vantoril_models.h"
#include "app/store/store_logs.h"

namespace vantoril::app {

namespace {

bool isActive(const RecordingPhase& phase) {
    return phase.is(RecordingPhase::Kind::recording) || phase.is(RecordingPhase::Kind::preparing);
}

}  // namespace

void AppStore::beginFromHotkey() {
    // After shutdown no input reaches a capture: what is recorded stays for
    // the next start's recovery.
    if (didShutdown()) return;
    if (!preferences().onboardingShortcutVerified()) preferences().setOnboardingShortcutVerified(true);
    if (preferences().activationBehavior() == CaptureActivationBehavior::toggle) {
        toggleCapture(core::DiagnosticInputSource::hotkey);
        return;
    }
    if (recordingPhase().isIdleOrFailed()) {
        stopRequested_.assign(false, observation_);
        setPendingPhaseTrigger(core::DiagnosticPhaseTrigger::hotkey);
        startTask(startCapture());
        return;
    }
    handleInputWhileActive(core::DiagnosticInputSource::hotkey);
}

void AppStore::endFromHotkey() {
    if (didShutdown()) return;
    if (preferences().activationBehavior() == CaptureActivationBehavior::toggle) return;
    stopRequested_.assign(true, observation_);
    if (recordingPhase().isIdleOrFailed()) return;
    if (isActive(recordingPhase())) {
        markCaptureStopRequested();
        setPendingPhaseTrigger(core::DiagnosticPhaseTrigger::hotkey);
        startTask(stopCapture());
        return;
    }
    // A release never abandons a stall.
    deps_.diagnostics.log(core::diagnostic_events::InputIgnored{
        core::DiagnosticInputSource::hotkey, diagnosticPhase(recordingPhase()), captureStall().has_value()});
}

void AppStore::handleInputWhileActive(core::DiagnosticInputSource input) {
    if (captureStall() && recordingPhase().is(RecordingPhase::Kind::finalizing)) {
        abandonStalledCapture(core::DiagnosticStallResolution::userAbandoned, core::phaseTriggerFor(input));
        return;
    }
    deps_.diagnostics.log(
        core::diagnostic_events::InputIgnored{input, diagnosticPhase(recordingPhase()), captureStall().has_value()});
}

void AppStore::cancelCapture() {
    if (didShutdown()) return;
    if (captureStall() && recordingPhase().is(RecordingPhase::Kind::finalizing)) {
        abandonStalledCapture(core::DiagnosticStallResolution::userAbandoned, core::DiagnosticPhaseTrigger::escape);
        return;
    }
    if (isActive(recordingPhase()) && captureSession_.id) {
        captureSession_.cancellationRequested = true;
        markCaptureStopRequested();
        setPendingPhaseTrigger(core::DiagnosticPhaseTrigger::escape);
        setRecordingPhase(RecordingPhase::finalizing());
        hideCapsule();
        // While the transport start is in flight the start road aborts.
        if (!captureSession_.startInFlight) startTask(abortActiveCapture(*captureSession_.id));
        return;
    }
    if (recordingPhase().isIdleOrFailed()) return;
    deps_.diagnostics.log(core::diagnostic_events::InputIgnored{
        core::DiagnosticInputSource::escape, diagnosticPhase(recordingPhase()), captureStall().has_value()});
}

base::Async<void> AppStore::stopCapture() {
    const StoreLifetime life = lifetime();
    // A capture whose failure is being handled ends on that road.
    if (captureSession_.id && failedCaptureID_ == captureSession_.id) co_return;
    markCaptureStopRequested();
    const bool cue = preferences().playsRecordingCue() && deps_.recordingCue;
    if (recordingPhase().is(RecordingPhase::Kind::recording)) {
        // The device stops while the views follow the phase change: the
        // stop's first steps run now, before the phase's observers do, and
        // the transcription follows the stop without another turn.
        auto road = startTaskNow(stopAndFinalize(cue));
        stopRequested_.assign(true, observation_);
        setRecordingPhase(RecordingPhase::finalizing());
        if (deps_.capsule) deps_.capsule->showFinalizing();
        auto finished = StoreTask::waitUntilDone(std::move(road));
        co_await finished;
        co_return;
    }
    if (recordingPhase().is(RecordingPhase::Kind::preparing)) {
        stopRequested_.assign(true, observation_);
        setRecordingPhase(RecordingPhase::finalizing());
        if (deps_.capsule) deps_.capsule->showFinalizing();
        beginWaiting(core::DiagnosticStallCause::modelPrepare);
        if (!captureSession_.startInFlight) {
            auto stop = stopCaptureTransport();
            co_await stop;
            if (life.expired()) co_return;
        }
        if (cue) deps_.recordingCue->playStopCue();
        // The start road finalises once the model is ready.
    }
}

base::Async<void> AppStore::stopAndFinalize(bool cue) {
    const StoreLifetime life = lifetime();
    auto stop = stopCaptureTransport();
    co_await stop;
    if (life.expired()) co_return;
    // A stop that needed no wait is back before stopCapture has shown the
    // finalising phase: that comes first.
    if (recordingPhase().is(RecordingPhase::Kind::recording)) co_await base::yieldAsync();
    // After the device stopped, so the cue never lands in the recording.
    if (cue) deps_.recordingCue->playStopCue();
    auto finalize = finalizeActiveCapture();
    co_await finalize;
}

base::Async<void> AppStore::abortActiveCapture(base::UUID sessionID) {
    const StoreLifetime life = lifetime();
    if (captureSession_.id != sessionID) co_return;
    captureSession_.id.reset();
    if (auto pipeline = captureSession_.pipeline) pipeline->cancelStreaming();
    auto stop = stopCaptureTransport();
    co_await stop;
    if (life.expired()) co_return;
    auto cancel = cancelActiveStreaming();
    co_await cancel;
    if (life.expired()) co_return;
    try {
        auto close = finalizeBufferedRecording(false);
        co_await close;
    } catch (...) {
        // The file is deleted next in any case.
    }
    if (life.expired()) co_return;
    removeRecordingFile();
    resetCaptureState(true);
    setNotice("Recording canceled");
    captureLog().info("Capture canceled");
}

void AppStore::endStartBeforeTransport(base::UUID sessionID) {
    // Media paused for this start always comes back.
    if (PlaybackSuppressing* suppression = deps_.playbackSuppression) {
        playbackResume_ = startTask(runDetached([suppression] { return suppression->end(); }));
    }
    if (captureSession_.id != sessionID) return;
    const bool cancelled = captureSession_.cancellationRequested;
    resetCaptureState(true);
    hideCapsule();
    if (cancelled) setNotice("Recording canceled");
}

base::Async<void> AppStore::cancelActiveStreaming() {
    if (auto pipeline = captureSession_.pipeline) pipeline->cancelStreaming();
    auto cancel = deps_.coordinator.cancelStreaming();
    co_await cancel;
}

void AppStore::scheduleCloudBudgetStop() {
    if (captureSession_.cloudBudgetTask) captureSession_.cloudBudgetTask->cancel();
    // One second under the audio the cloud engine accepts.
    const auto budget =
        std::chrono::minutes(static_cast<int>(preferences().cloudSessionLimit())) - std::chrono::seconds(1);
    captureSession_.cloudBudgetTask =
        startTask(runCloudBudget(lifetime(), std::chrono::duration_cast<base::Clock::Duration>(budget)));
}

void AppStore::scheduleBufferedBatchBudgetStop() {
    if (captureSession_.bufferedBatchBudgetTask) captureSession_.bufferedBatchBudgetTask->cancel();
    captureSession_.bufferedBatchBudgetTask =
        startTask(runBufferedBatchBudget(lifetime(), deps_.bufferedBatchMaximumDuration));
}

base::Async<void> AppStore::runCloudBudget(StoreLifetime life, base::Clock::Duration budget) {
    try {
        co_await base::sleepAsync(budget, deps_.sleepClock);
    } catch (const base::CancellationError&) {
        co_return;
    }
    if (life.expired() || base::isCancelled() || recordingPhase().isIdleOrFailed()) co_return;
    setNotice("Cloud session limit reached; finalizing locally captured audio");
    // The stop runs as a task of its own: ending this capture cancels its
    // budget timers, which must not cancel the finalisation.
    startTask(stopCapture());
}

base::Async<void> AppStore::runBufferedBatchBudget(StoreLifetime life, base::Clock::Duration budget) {
    try {
        co_await base::sleepAsync(budget, deps_.sleepClock);
    } catch (const base::CancellationError&) {
        co_return;
    }
    if (life.expired() || base::isCancelled() || recordingPhase().isIdleOrFailed()) co_return;
    if (!captureSession_.usesBufferedBatchCapture) co_return;
    setNotice("Local dictation limit reached; finalizing audio");
    startTask(stopCapture());
}

}  // namespace vantoril::app
