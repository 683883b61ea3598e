/*
 * Holds the observable state of the application and keeps the parts that depend on it in step: a
 * phase change updates the escape key, the menu bar status, the diagnostics log and the stored
 * snapshot. Handlers given to services and models carry a lifetime token and check it before they
 * touch the store. Delayed work runs as tasks the store owns, which check the same token after
 * each wait. User input enters through toggleCapture, which picks an operation by phase and
 * reaches it through replaceable hooks.
 */
#include "app/store/app_store.h"

#include <algorithm>
#include <utility>

#include "app/stores/app_preferences.h"
#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "base/error/error.h"
#include "base/text/normalization.h"

namespace vantoril::app {

AppStore::AppStore(AppStoreDependencies dependencies)
    : deps_(std::move(dependencies)),
      preferences_(deps_.preferences),
      tasks_(deps_.executor),
      lifeToken_(std::make_shared<int>(0)),
      life_(lifeToken_) {
    // One clock reading serves as both launch time and start of the first phase, so the two agree
    // exactly.
    launchedAt_ = now();
    phaseEnteredAt_.assign(launchedAt_, observation_);
    if (deps_.contextService) {
        contextualApplication_.assign(deps_.contextService->currentExternalApplication(), observation_);
        // The service may report from its own thread: hand over to ours.
        deps_.contextService->setOnExternalApplicationChange(
            [this, life = lifetime(), &executor = deps_.executor](std::optional<ExternalApplicationIdentity> identity) {
                executor.post([this, life, identity = std::move(identity)]() mutable {
                    if (!life.expired()) setContextualApplication(std::move(identity));
                });
            });
    }
    if (VocabularyModel* vocabulary = deps_.vocabularyModel) {
        vocabulary->onSaveFailure = [this, life = lifetime(), vocabulary](const std::string&,
                                                                          const std::exception_ptr& failure) {
            if (!life.expired()) warnNotSaved(DataFile::vocabulary, vocabulary->fileURL(), failure);
        };
        vocabulary->onSaved = [this, life = lifetime()] {
            if (!life.expired()) withdrawNotSaved(DataFile::vocabulary);
        };
        vocabulary->onSetAside = [this, life = lifetime()](const std::filesystem::path& aside) {
            if (!life.expired()) warnKeptAside(DataFile::vocabulary, aside);
        };
        vocabulary->onKeptAsideAtSave = [this, life = lifetime(), vocabulary](const std::filesystem::path& aside) {
            if (!life.expired()) warnKeptAsideAtSave(vocabulary->fileURL(), aside);
        };
    }
    if (deps_.historyModel) {
        // History files are written off the GUI thread; a failure arrives later.
        deps_.historyModel->onSaveFailure = [this, life = lifetime()](const std::exception_ptr& failure) {
            if (!life.expired()) reportHistorySaveFailure(failure);
        };
        deps_.historyModel->onSaved = [this, life = lifetime()] {
            if (!life.expired()) withdrawNotSaved(DataFile::history);
        };
        deps_.historyModel->onSetAside = [this, life = lifetime()](const std::filesystem::path& aside) {
            if (!life.expired()) warnKeptAsideAtSave(deps_.historyModel->fileURL(), aside);
        };
    }
    // Settings may be written from any thread: the news is handed to ours.
    preferences_.defaults().setWriteObserver([this, life = lifetime(), &executor = deps_.executor] {
        executor.post([this, life] {
            if (!life.expired()) refreshSettingsSaveWarning();
        });
    });
    // A routing change can alter both which model should be warm and how the shortcut behaves, so
    // both are brought up to date.
    preferences_.onRoutingChange = [this, life = lifetime()] {
        if (life.expired()) return;
        schedulePrewarm();
        applyInteractionPreferences();
    };
    preferences_.onInteractionChange = [this, life = lifetime()] {
        if (!life.expired()) applyInteractionPreferences();
    };
    preferences_.onCleanupChange = [this, life = lifetime()] {
        if (!life.expired()) prewarmDictationCleanupIfNeeded(preferences_.mode());
    };
    wireActionCallbacks();
    useOwnCaptureRoad();
}

// The capture road's own operations stand in for every hook the caller did
// not replace. The store's tasks end before the store goes, and the hotkey
// handlers check the store's lifetime before they call in.
void AppStore::useOwnCaptureRoad() {
    // A hook that is already set is left alone, which lets a caller replace single steps of a
    // capture and keep the rest.
    if (!deps_.startCapture) deps_.startCapture = [this] { return startCapture(); };
    if (!deps_.stopCapture) deps_.stopCapture = [this] { return stopCapture(); };
    if (!deps_.handleInputWhileActive) {
        deps_.handleInputWhileActive = [this](core::DiagnosticInputSource input) { handleInputWhileActive(input); };
    }
    if (!deps_.beginFromHotkey) deps_.beginFromHotkey = [this] { beginFromHotkey(); };
    if (!deps_.endFromHotkey) deps_.endFromHotkey = [this] { endFromHotkey(); };
    if (!deps_.cancelCapture) deps_.cancelCapture = [this] { cancelCapture(); };
    if (!deps_.resetCaptureState)
        deps_.resetCaptureState = [this](bool keepingNotice) { resetCaptureState(keepingNotice); };
    if (!deps_.retainRecordingAfterFailure) {
        deps_.retainRecordingAfterFailure = [this] { return retainRecordingAfterFailure(); };
    }
    if (!deps_.abandonStalledCapture) {
        deps_.abandonStalledCapture = [this](std::optional<base::UUID> id) { return abandonCaptureAudio(id); };
    }
    if (!deps_.scheduleMeetingQualityReview) {
        deps_.scheduleMeetingQualityReview = [this](const HistoryEntry& entry, core::TranscriptionResult primary,
                                                    std::filesystem::path audio,
                                                    std::vector<core::TranscriptAlias> aliases) {
            scheduleMeetingQualityReview(entry, std::move(primary), std::move(audio), std::move(aliases));
        };
    }
    if (!deps_.observeInsertionEdits) {
        deps_.observeInsertionEdits = [this](const std::string& text, const std::string& bundle,
                                             const std::optional<std::string>& applicationName) {
            observeInsertionEdits(text, bundle, applicationName);
        };
    }
}

// Handlers are detached first, so the services and models keep no callback into a store that is
// going. The token is dropped before the tasks are cancelled: a task that resumes because of the
// cancel then finds its lifetime expired and leaves the members alone. Nothing is waited for here;
// closeTasks is the call that cancels and waits.
AppStore::~AppStore() {
    if (deps_.contextService) deps_.contextService->setOnExternalApplicationChange({});
    preferences_.onRoutingChange = nullptr;
    preferences_.onCleanupChange = nullptr;
    preferences_.onInteractionChange = nullptr;
    unwireActionCallbacks();
    preferences_.defaults().setWriteObserver({});
    if (deps_.vocabularyModel) {
        deps_.vocabularyModel->onSaveFailure = nullptr;
        deps_.vocabularyModel->onSaved = nullptr;
        deps_.vocabularyModel->onSetAside = nullptr;
        deps_.vocabularyModel->onKeptAsideAtSave = nullptr;
    }
    if (deps_.historyModel) {
        deps_.historyModel->onSaveFailure = nullptr;
        deps_.historyModel->onSaved = nullptr;
        deps_.historyModel->onSetAside = nullptr;
    }
    lifeToken_.reset();
    tasks_.cancelAll();
}

base::Async<void> AppStore::closeTasks() { return tasks_.cancelAndWaitAll(); }

base::Date AppStore::now() const { return base::toSystemTime(deps_.wallClock.now()); }

void AppStore::setDestination(AppDestination destination) {
    destination_.assign(destination, observation_);
    // A word waiting to be fixed belongs to the vocabulary page, so going anywhere else drops it.
    if (destination != AppDestination::vocabulary) setPendingFixWordEntry(std::nullopt);
}

void AppStore::setModelState(ModelRuntimeState state) {
    // A model has one entry, and a later state replaces the earlier one.
    modelStates_.update([&](ModelStates& states) { states.insert_or_assign(state.modelID, std::move(state)); },
                        observation_);
}

// Shows a text and starts its timed dismissal, or clears the notice when given none. The earlier
// dismissal is cancelled in both cases; otherwise showing the same text again would let the old
// timer remove it early.
void AppStore::setNotice(std::optional<std::string> notice) {
    notice_.assign(notice, observation_);
    if (const auto& task = noticeDismissTask_.get()) task->cancel();
    if (!notice) {
        noticeDismissTask_.assign(nullptr, observation_);
        return;
    }
    noticeDismissTask_.assign(startTask(dismissNoticeLater(lifetime(), std::move(*notice))), observation_);
}

void AppStore::addWarning(std::string text) {
    // Warnings are compared by exact text, so a repeated failure with the same wording shows once.
    if (std::find(warnings().begin(), warnings().end(), text) != warnings().end()) return;
    warnings_.update([&](std::vector<std::string>& list) { list.push_back(std::move(text)); }, observation_);
}

void AppStore::dismissWarning(std::size_t index) {
    // An index that is out of range, for example from a list that has since shrunk, is ignored.
    if (index >= warnings().size()) return;
    warnings_.update(
        [&](std::vector<std::string>& list) { list.erase(list.begin() + static_cast<std::ptrdiff_t>(index)); },
        observation_);
}

void AppStore::withdrawWarning(const std::string& text) {
    auto found = std::find(warnings().begin(), warnings().end(), text);
    if (found == warnings().end()) return;
    // Goes through dismissWarning so that observers hear of the removal in the same way.
    dismissWarning(static_cast<std::size_t>(found - warnings().begin()));
}

// The lifetime is passed by value and so lives in the coroutine's frame, where it can still be
// read after the store is gone. It is checked before the first use of a member and again after the
// sleep. The final setNotice call also cancels this very task, which does no harm because nothing
// follows it.
base::Async<void> AppStore::dismissNoticeLater(StoreLifetime life, std::string text) {
    if (life.expired()) co_return;
    try {
        co_await base::sleepAsync(deps_.timings.noticeDuration, deps_.sleepClock);
    } catch (const base::CancellationError&) {
        co_return;
    }
    if (life.expired() || base::isCancelled()) co_return;
    // A newer text has its own dismissal.
    if (notice() && base::text::canonicallyEqual(*notice(), text)) setNotice(std::nullopt);
}

void AppStore::setCaptureStall(std::optional<CaptureStall> stall) {
    captureStall_.assign(std::move(stall), observation_);
    // A stall alone is enough to enable cancelling, so the escape key has to be looked at again
    // whenever the stall changes.
    updateEscapeCancellation();
}

// Cancelling is possible while preparing or recording, and in any other phase as long as a stall
// is present. When the hook is set it takes the place of the hotkey monitor; the two are not both
// called.
void AppStore::updateEscapeCancellation() {
    const auto& phase = recordingPhase();
    const bool enabled = phase.is(RecordingPhase::Kind::recording) || phase.is(RecordingPhase::Kind::preparing) ||
                         captureStall().has_value();
    if (deps_.setEscapeCancellation) {
        deps_.setEscapeCancellation(enabled);
    } else if (deps_.hotkeyMonitor) {
        deps_.hotkeyMonitor->setCancellationEnabled(enabled);
    }
}

void AppStore::setRecordingPhase(RecordingPhase phase) {
    // Copied before the assignment, because the reactions need to compare the old phase with the
    // new one.
    RecordingPhase previous = recordingPhase();
    recordingPhase_.assign(std::move(phase), observation_);
    observePhaseChange(previous);
}

void AppStore::observePhaseChange(const RecordingPhase& previous) {
    updateEscapeCancellation();
    // However the capture ended (its release, a limit, an error, a cancel),
    // a road that holds the keyboard for the shortcut's press lets it go
    // before anything else happens, the paste keys included.
    const auto active = [](const RecordingPhase& phase) {
        return phase.is(RecordingPhase::Kind::recording) || phase.is(RecordingPhase::Kind::preparing);
    };
    if (active(previous) && !active(recordingPhase()) && deps_.hotkeyMonitor) deps_.hotkeyMonitor->captureEnded();
    // A completion flash ends at once on any phase assignment.
    if (const auto& task = menuBarCompletionTask_.get()) task->cancel();
    setMenuBarStatus(app::menuBarStatus(recordingPhase()));
    recordPhaseTransition(previous);
}

std::int64_t AppStore::millisecondsSincePhaseEntered() const {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - phaseEnteredAt());
    return std::max<std::int64_t>(0, elapsed.count());
}

void AppStore::recordPhaseTransition(const RecordingPhase& previous) {
    const auto from = diagnosticPhase(previous);
    const auto to = diagnosticPhase(recordingPhase());
    // Phases that look the same to diagnostics count as one: no event is logged, the entry time
    // goes on running and the pending trigger stays for the next real transition.
    if (from == to) return;
    const base::Date date = now();
    // Measured before phaseEnteredAt_ moves to the new phase; afterwards it would give about zero.
    const std::int64_t elapsed = millisecondsSincePhaseEntered();
    deps_.diagnostics.log(
        core::diagnostic_events::CapturePhase::make(from, to, elapsed, pendingPhaseTrigger(), activeModelID()));
    phaseEnteredAt_.assign(date, observation_);
    // A trigger explains one transition. Later ones count as the system's own unless an input sets
    // the trigger again, as toggleCapture does.
    setPendingPhaseTrigger(core::DiagnosticPhaseTrigger::system);
    if (recordingPhase().isIdleOrFailed()) {
        if (const auto& task = stallWatchdogTask_.get()) task->cancel();
        stallWatchdogTask_.assign(nullptr, observation_);
        // This also updates the escape key a second time. observePhaseChange did so while the
        // stall could still be set, which would have left cancelling enabled in an idle phase.
        setCaptureStall(std::nullopt);
        captureWaitingOn_.assign(std::nullopt, observation_);
    }
    // Written last so that the snapshot holds the new entry time and, after a capture has ended,
    // no leftover wait.
    persistSnapshot();
}

void AppStore::persistSnapshot() {
    // Without a diagnostic log, or once snapshots have been stopped, nothing is queued.
    if (!deps_.diagnosticState || snapshotsStopped_) return;
    core::DiagnosticSnapshot snapshot;
    snapshot.sessionID = deps_.diagnostics.sessionID();
    snapshot.build = deps_.diagnostics.environment().app.build;
    snapshot.phase = diagnosticPhase(recordingPhase());
    snapshot.phaseSince = phaseEnteredAt();
    snapshot.waitingOn = captureWaitingOn();
    snapshot.model = activeModelID();
    snapshot.updatedAt = now();
    // One writer at a time, newest snapshot wins: writes never land out of
    // order, and the file I/O stays off the GUI thread.
    const bool writerRunning = pendingSnapshot_.has_value() || snapshotWriterRunning_;
    // The running test above has to come first, since this line makes pendingSnapshot_ non-empty.
    // That test also covers a writer that was started but has not yet set its flag. If A is being
    // written when B and then C arrive, C replaces B and the same writer stores C next.
    pendingSnapshot_ = snapshot;
    if (!writerRunning) startTask(writeSnapshots(lifetime()));
}

// Drains pendingSnapshot_ until it stays empty. The lifetime comes first in the loop condition
// because the store may have gone during the write.
base::Async<void> AppStore::writeSnapshots(StoreLifetime life) {
    if (life.expired()) co_return;
    snapshotWriterRunning_ = true;
    core::DiagnosticFileLog* state = deps_.diagnosticState;
    while (!life.expired() && pendingSnapshot_) {
        core::DiagnosticSnapshot snapshot = std::move(*pendingSnapshot_);
        // Emptied before the write, so a snapshot that arrives meanwhile is seen as new by the
        // next round.
        pendingSnapshot_.reset();
        // Captures the log pointer and a copy of the snapshot, not the store, so the write does
        // not depend on the store's life.
        base::Task<void> write([state, snapshot] { state->writeSnapshot(snapshot); });
        try {
            co_await std::move(write);
        } catch (...) {
            // The snapshot store keeps its own failures.
        }
    }
    if (!life.expired()) snapshotWriterRunning_ = false;
}

base::Async<void> AppStore::runDetached(std::function<base::Async<void>()> body) {
    // The function lives in this frame, so a capturing lambda coroutine
    // outlives the coroutine it makes.
    auto work = body();
    co_await work;
}

void AppStore::flashMenuBarCompletion() {
    // Without this, the timer of an earlier flash would cut the new one short.
    if (const auto& task = menuBarCompletionTask_.get()) task->cancel();
    setMenuBarStatus(MenuBarStatus::complete);
    menuBarCompletionTask_.assign(startTask(endCompletionFlash(lifetime())), observation_);
}

base::Async<void> AppStore::endCompletionFlash(StoreLifetime life) {
    if (life.expired()) co_return;
    try {
        co_await base::sleepAsync(deps_.timings.menuBarCompletionDuration, deps_.sleepClock);
    } catch (const base::CancellationError&) {
        co_return;
    }
    if (life.expired() || base::isCancelled()) co_return;
    // Another status may have been set during the wait, and that one is kept.
    if (menuBarStatus() == MenuBarStatus::complete) setMenuBarStatus(MenuBarStatus::idle);
}

// Turns one press into start, stop or neither. An idle or failed phase starts a capture, unless a
// start is already pending. Finalizing and file transcription hand the press to the hook for input
// while active. What remains, such as preparing or recording, is stopped. After shutdown a press
// does nothing.
void AppStore::toggleCapture(core::DiagnosticInputSource source) {
    using Kind = RecordingPhase::Kind;
    if (didShutdown()) return;
    // The start was asked for but the phase has not moved yet. The press is kept as a stop
    // request, where a second start would otherwise be launched.
    if (isStartPending() && recordingPhase().isIdleOrFailed()) {
        stopRequested_.assign(true, observation_);
        return;
    }
    if (recordingPhase().isIdleOrFailed()) {
        // Cleared so that a stop request left from an earlier capture does not count against this
        // one.
        stopRequested_.assign(false, observation_);
        // Set before the task starts, so the first transition it causes is logged with this input
        // as its trigger.
        setPendingPhaseTrigger(core::phaseTriggerFor(source));
        if (deps_.startCapture) startTask(runDetached(deps_.startCapture));
        return;
    }
    if (recordingPhase().is(Kind::finalizing) || recordingPhase().is(Kind::transcribingFile)) {
        if (deps_.handleInputWhileActive) deps_.handleInputWhileActive(source);
        return;
    }
    stopRequested_.assign(true, observation_);
    markCaptureStopRequested();
    setPendingPhaseTrigger(core::phaseTriggerFor(source));
    if (deps_.stopCapture) startTask(runDetached(deps_.stopCapture));
}

void AppStore::markCaptureStopRequested() {
    // The first request's time is kept: with presses at 5 s and 7 s, the stop counts from 5 s.
    if (!captureSession_.stopRequestedAt) captureSession_.stopRequestedAt = deps_.sleepClock.now();
}

}  // namespace vantoril::app
