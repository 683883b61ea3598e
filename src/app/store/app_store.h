#pragma once
// AppStore: the application's central controller. A plain object whose
// members all run on the GUI executor; views observe it through
// observation() and re-read the fields named in each change. Long-lived work
// (notice dismissal, the stall watchdog, prewarms) runs as coroutines that
// the store owns: closeTasks() cancels them and waits for each to end, and
// the destructor cancels what is left so no task resumes into a destroyed
// store.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/delivery/app_context_service.h"
#include "app/delivery/dictation_cleanup.h"
#include "app/delivery/dictation_delivery_metrics.h"
#include "app/delivery/insertion_edit_observer.h"
#include "app/delivery/playback_suppression_service.h"
#include "app/delivery/recording_cue_player.h"
#include "capture/analysis/audio_signal_accumulator.h"
#include "capture/mixer/audio_capture_lane.h"
#include "capture/recording/recording_file_store.h"
#include "capture/stream/captured_sample_stream.h"
#include "core/vocabulary/vocabulary_entry.h"
#include "app/diagnostics/diagnostics_runtime.h"
#include "app/models/global_shortcut_status.h"
#include "app/history/history_entry.h"
#include "app/history/history_model.h"
#include "app/keychain/keychain_store.h"
#include "app/stores/app_preferences.h"
#include "app/system/permission_center.h"
#include "app/transcription/transcription_coordinating.h"
#include "app/vocabulary/vocabulary_model.h"
#include "app/stores/app_rule_store.h"
#include "app/stores/capture_mode_store.h"
#include "app/models/app_rule.h"
#include "app/models/capture_mode_profile.h"
#include "app/store/outliving_threads.h"
#include "app/store/capture_road_services.h"
#include "app/store/capture_session.h"
#include "app/store/data_file_warnings.h"
#include "app/store/store_lifecycle_services.h"
#include "app/store/store_hotkey_services.h"
#include "app/store/store_observation.h"
#include "app/store/store_records.h"
#include "app/store/store_tasks.h"
#include "base/concurrency/coroutine.h"
#include "base/concurrency/executor.h"
#include "base/time/clock.h"
#include "core/diagnostics/diagnostic_enums.h"
#include "core/diagnostics/diagnostic_file_log.h"
#include "core/diagnostics/diagnostic_recorder.h"
#include "core/engines/speech_engine.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcription_mode.h"
#include "core/second_opinion/meeting_quality_pass_service.h"

namespace vantoril::app {

// A transcript presented for its mode, with what the presentation did.
struct PresentedDictationResult {
    core::TranscriptionResult transcription;
    double deterministicCleanupTime = 0;  // seconds; 0 when fillers were not removed
    int removedFillers = 0;
    std::vector<core::TranscriptAlias> matchedAliases;
};

// The page the main window shows.
enum class AppDestination { home, history, vocabulary, modes, models, benchmarks, settings };

// The settings one capture runs with, combined from the mode profile, the
// frontmost application's rule and the preferences.
struct CaptureSettings {
    std::optional<CaptureModeProfile> profile;
    core::TranscriptionMode mode = core::TranscriptionMode::dictation;
    core::SpeechLanguage language{};
    core::TranscriptionTiming timing = core::TranscriptionTiming::live;
    core::SpeechModelID model;
    capture::AudioCaptureSource captureSource = capture::AudioCaptureSource::microphone;
    std::string prompt;
    bool usesStreaming = false;
};

struct AppStoreTimings {
    base::Clock::Duration noticeDuration = std::chrono::seconds(3);
    base::Clock::Duration menuBarCompletionDuration = std::chrono::milliseconds(1200);
    base::Clock::Duration stallWarningDelay = std::chrono::seconds(10);
    base::Clock::Duration stallTranscriptionWarningDelay = std::chrono::seconds(30);
    base::Clock::Duration stallAbandonDelay = std::chrono::seconds(90);
    base::Clock::Duration dictationCleanupTimeout = std::chrono::seconds(2);
    base::Clock::Duration prewarmDebounce = std::chrono::milliseconds(150);
    base::Clock::Duration slowPrewarmNoticeDelay = std::chrono::seconds(3);
};

// Shown when a meeting's separate microphone and system-audio tracks could
// not be kept; the recording itself is complete.
inline constexpr const char* kLaneArchiveLostNotice =
    "The meeting's separate microphone and system audio tracks could not be saved. The recording itself is kept.";

// What the store is built over. Everything referenced must outlive the store.
struct AppStoreDependencies {
    AppStoreDependencies(base::Executor& executor, base::Clock& wallClock, base::Clock& sleepClock,
                         AppPreferences& preferences, core::DiagnosticRecorder& diagnostics,
                         TranscriptionCoordinating& coordinator)
        : executor(executor),
          wallClock(wallClock),
          sleepClock(sleepClock),
          preferences(preferences),
          diagnostics(diagnostics),
          coordinator(coordinator) {}

    base::Executor& executor;  // the GUI thread's
    base::Clock& wallClock;    // dates shown and recorded
    base::Clock& sleepClock;   // waits of the store's tasks (continuous)
    AppPreferences& preferences;
    core::DiagnosticRecorder& diagnostics;
    // The gateway to the engines: installation state, preparation and the
    // cloud settings, all awaited without blocking the GUI thread.
    TranscriptionCoordinating& coordinator;
    // The cloud key in the Secret Service; read and written on threads of
    // their own. Absent: no key is ever stored.
    const KeychainStore* keychain = nullptr;
    core::DiagnosticFileLog* diagnosticState = nullptr;  // crash snapshot; absent in tools
    AppContextProviding* contextService = nullptr;
    // This application's own id; absent when it cannot be read.
    std::optional<std::string> ownBundleIdentifier;
    // Writes the Escape-cancel flag into the hotkey press state under its
    // lock; false also forgets a held Escape key.
    std::function<void(bool)> setEscapeCancellation;
    // Diagnostics sharing, crash reporting and their files; absent in tools
    // and tests that do not set diagnostics up.
    DiagnosticsRuntime* diagnosticsRuntime = nullptr;
    // The persisted stores the reload reads. The history model is bound to
    // the GUI thread; the rule and mode stores are called off it.
    HistoryModel* historyModel = nullptr;
    AppRuleStore* ruleStore = nullptr;
    CaptureModeStore* modeStore = nullptr;
    // The one in-memory vocabulary: reloaded at start-up, its words give
    // keyword hints, deliveries count their uses and edit reports become
    // suggestions. Bound to the GUI thread like the store.
    VocabularyModel* vocabularyModel = nullptr;
    // Permissions, devices, system integration and the rest that start-up
    // and shutdown reach; absent: none of them.
    StoreLifecycleServices* lifecycle = nullptr;
    // Free space of the home folder's volume in whole GB; 0 when unknown.
    std::function<std::int64_t()> measureFreeDiskGB;
    // The global shortcut and the permission it needs; absent: no shortcut.
    HotkeyMonitoring* hotkeyMonitor = nullptr;
    // Microphone and Accessibility grants, refreshed at start-up, on
    // activation and by the shortcut's recovery; absent: none granted.
    PermissionCenter* permissions = nullptr;
    // Reads the field a dictation was pasted into back after a delay and
    // reports the corrections; absent: no correction is ever learned.
    InsertionEditObserver* editObserver = nullptr;
    // The capture half's scheduler of a meeting review for a history entry,
    // its first-pass result, its recording and the aliases that apply;
    // absent: pending reviews are found but none starts.
    std::function<void(const HistoryEntry&, core::TranscriptionResult, std::filesystem::path,
                       std::vector<core::TranscriptAlias>)>
        scheduleMeetingQualityReview;
    // The lane report of the capture just stopped (the capture service's
    // last lane activity); absent: no lane-activity event is logged.
    std::function<std::optional<capture::AudioCaptureLaneActivity>()> lastLaneActivity;
    // Why the lane archive of the capture just stopped could not be kept
    // (the capture service's last lane archive failure), or null; the user
    // is told with kLaneArchiveLostNotice. Absent: nothing is told.
    std::function<std::exception_ptr()> lastLaneArchiveFailure;
    // The capture half's shortcut entry points (press, release, Escape).
    std::function<void()> beginFromHotkey;
    std::function<void()> endFromHotkey;
    std::function<void()> cancelCapture;
    // Hands the interaction settings to the capsule presenter.
    std::function<void()> configureRecordingPanel;
    // Whether bootstrap starts the command-line capture bridge.
    bool enableCLICaptureBridge = true;
    // Stops the capture transport and returns the retained samples of a
    // buffered capture, if any.
    std::function<base::Async<std::optional<std::vector<float>>>()> captureStop;
    // Media paused or lowered for recording.
    PlaybackSuppressing* playbackSuppression = nullptr;
    // The recordings folder: only files inside it are ever deleted.
    const capture::RecordingFileStore* recordingFiles = nullptr;
    // Keeps the audio of a failed capture where it can and says how.
    std::function<base::Async<RecordingRetentionOutcome>()> retainRecordingAfterFailure;
    // Puts the default capture session back and the phase to idle.
    std::function<void(bool keepingNotice)> resetCaptureState;
    // The capsule shows the failure.
    std::function<void()> showFailedCapsule;
    // Receives the metrics of every dictation.
    std::function<void(const DictationDeliveryMetrics&)> dictationMetricsHandler;
    // On-device clean-up; absent when none is offered.
    DictationCleaning* dictationCleaner = nullptr;
    // The model onboarding recommends; absent before onboarding exists.
    std::function<core::SpeechModelID()> onboardingRecommendedModel;
    // The capsule shows the stalled state.
    std::function<void()> showStalledCapsule;
    // Gives up the stalled capture with this session id (stops streaming and
    // the transport, keeps or discards the audio, resets the capture state)
    // and says what became of the recording.
    std::function<base::Async<RecordingRetentionOutcome>(std::optional<base::UUID>)> abandonStalledCapture;
    // The capture half's entry points used by the toggle.
    std::function<base::Async<void>()> startCapture;
    std::function<base::Async<void>()> stopCapture;
    std::function<void(core::DiagnosticInputSource)> handleInputWhileActive;
    AppStoreTimings timings;

    // --- Capture road ------------------------------------------------------
    // Starts the audio transport: source, input device (absent: the
    // default), whether to keep the samples for one batch transcription.
    // Absent: every capture fails to start.
    std::function<base::Async<AudioCaptureStartResult>(capture::AudioCaptureSource, std::optional<std::string>, bool)>
        captureStart;
    // Asks for microphone access; absent: access is assumed.
    std::function<base::Async<MicrophoneAccess>()> requestMicrophoneAccess;
    // Notes that a system-audio capture started, which proves the grant.
    std::function<void()> markSystemAudioCaptured;
    // Prepares the two-lane archive of a meeting at the given file.
    std::function<void(const std::filesystem::path&)> prepareLaneArchive;
    CaptureCapsule* capsule = nullptr;
    RecordingCuePlaying* recordingCue = nullptr;
    DictationInserting* insertion = nullptr;
    // Starts watching the field a pasted dictation landed in for edits.
    std::function<void(const std::string& insertedText, const std::string& bundleIdentifier,
                       const std::optional<std::string>& applicationName)>
        observeInsertionEdits;
    // The second review of a long meeting; absent: meetings stay pending.
    std::function<base::Async<core::MeetingQualityPassOutcome>(
        base::UUID, std::filesystem::path, core::TranscriptionResult, std::vector<core::SpeechLanguage>)>
        reviewMeetingQuality;
    base::Clock::Duration bufferedBatchMaximumDuration = std::chrono::seconds(600);
};

class AppStore {
public:
    explicit AppStore(AppStoreDependencies dependencies);
    ~AppStore();
    AppStore(const AppStore&) = delete;
    AppStore& operator=(const AppStore&) = delete;

    StoreObservation& observation() noexcept { return observation_; }
    AppPreferences& preferences() const noexcept { return preferences_; }
    base::Clock& wallClock() const noexcept { return deps_.wallClock; }

    // Cancels every task the store started and returns once each has ended.
    // Shutdown awaits it; must not be awaited from one of the store's tasks.
    base::Async<void> closeTasks();
    std::size_t runningTaskCount() const { return tasks_.runningCount(); }

    // --- Observed fields -------------------------------------------------
    AppDestination destination() const { return destination_.get(); }
    // Leaving for any page but the vocabulary drops the pending fix-a-word.
    void setDestination(AppDestination destination);

    const RecordingPhase& recordingPhase() const { return recordingPhase_.get(); }
    // Runs the phase observer after every assignment, equal or not.
    void setRecordingPhase(RecordingPhase phase);

    const EngineReadiness& engineReadiness() const { return engineReadiness_.get(); }
    void setEngineReadiness(EngineReadiness readiness) { engineReadiness_.assign(std::move(readiness), observation_); }

    const std::optional<CaptureStall>& captureStall() const { return captureStall_.get(); }
    // Every assignment refreshes whether Escape may cancel.
    void setCaptureStall(std::optional<CaptureStall> stall);

    MenuBarStatus menuBarStatus() const { return menuBarStatus_.get(); }
    void setMenuBarStatus(MenuBarStatus status) { menuBarStatus_.assign(status, observation_); }

    const std::string& partialTranscript() const { return partialTranscript_.get(); }
    void setPartialTranscript(std::string text) { partialTranscript_.assign(std::move(text), observation_); }
    const std::string& lastTranscript() const { return lastTranscript_.get(); }
    void setLastTranscript(std::string text) { lastTranscript_.assign(std::move(text), observation_); }

    const std::optional<std::string>& notice() const { return notice_.get(); }
    // Every assignment, even of the same text, shows it for noticeDuration
    // from now; absent clears it at once.
    void setNotice(std::optional<std::string> notice);
    // Warnings the user must see (a damaged file set aside): shown beside
    // the passing notice, each until the user dismisses it. A text already
    // shown is not added twice.
    const std::vector<std::string>& warnings() const { return warnings_.get(); }
    void addWarning(std::string text);
    // Nothing for an index past the list.
    void dismissWarning(std::size_t index);
    // Takes a warning back (its cause is gone); nothing when it is not shown.
    void withdrawWarning(const std::string& text);

    // --- Data files -------------------------------------------------------
    // Each tells the user about one file their data is kept in, by name.
    // A damaged file moved to `aside`: told once.
    void warnKeptAside(DataFile file, const std::filesystem::path& aside);
    // What took the place of `path` moved to `aside` by a save: told once.
    void warnKeptAsideAtSave(const std::filesystem::path& path, const std::filesystem::path& aside);
    // A file that could not be read and stays where it is.
    void warnNotRead(DataFile file, const std::filesystem::path& path);
    // A save of the file failed with `failure`: told until dismissed or
    // until a later save of the same file succeeds (withdrawNotSaved); a
    // later failure told otherwise takes its place.
    void warnNotSaved(DataFile file, const std::filesystem::path& path, const std::exception_ptr& failure);
    void withdrawNotSaved(DataFile file);
    // Moves aside what stands in the place of the recordings folder and is
    // no folder, and tells where it went, once.
    void clearRecordingsFolderPlace();

    const std::vector<AppRule>& rules() const { return rules_.get(); }
    void setRules(std::vector<AppRule> rules) { rules_.assign(std::move(rules), observation_); }
    const std::optional<HistoryEntry>& pendingFixWordEntry() const { return pendingFixWordEntry_.get(); }
    void setPendingFixWordEntry(std::optional<HistoryEntry> entry) {
        pendingFixWordEntry_.assign(std::move(entry), observation_);
    }
    const std::vector<CaptureModeProfile>& customModes() const { return customModes_.get(); }
    void setCustomModes(std::vector<CaptureModeProfile> modes) { customModes_.assign(std::move(modes), observation_); }

    using ModelStates = std::unordered_map<core::SpeechModelID, ModelRuntimeState>;
    const ModelStates& modelStates() const { return modelStates_.get(); }
    void setModelStates(ModelStates states) { modelStates_.assign(std::move(states), observation_); }
    // Sets one entry in place: always a change for observers.
    void setModelState(ModelRuntimeState state);

    const OpenAICredentialState& openAICredentialState() const { return openAICredentialState_.get(); }
    void setOpenAICredentialState(OpenAICredentialState state) {
        openAICredentialState_.assign(std::move(state), observation_);
    }

    const std::optional<core::SpeechModelID>& activeModelID() const { return activeModelID_.get(); }
    void setActiveModelID(std::optional<core::SpeechModelID> id) { activeModelID_.assign(std::move(id), observation_); }

    const std::optional<ExternalApplicationIdentity>& contextualApplication() const {
        return contextualApplication_.get();
    }
    void setContextualApplication(std::optional<ExternalApplicationIdentity> identity) {
        contextualApplication_.assign(std::move(identity), observation_);
    }

    base::Date phaseEnteredAt() const { return phaseEnteredAt_.get(); }
    core::DiagnosticPhaseTrigger pendingPhaseTrigger() const { return pendingPhaseTrigger_.get(); }
    void setPendingPhaseTrigger(core::DiagnosticPhaseTrigger trigger) {
        pendingPhaseTrigger_.assign(trigger, observation_);
    }
    const std::optional<core::DiagnosticStallCause>& captureWaitingOn() const { return captureWaitingOn_.get(); }
    const std::shared_ptr<StoreTask>& stallWatchdogTask() const { return stallWatchdogTask_.get(); }
    const std::unordered_map<core::SpeechModelID, int>& prepareCallers() const { return prepareCallers_.get(); }
    bool didPrepareAnyModel() const { return didPrepareAnyModel_.get(); }

    bool isStartPending() const { return isStartPending_.get(); }
    void setStartPending(bool pending) { isStartPending_.assign(pending, observation_); }
    bool stopRequested() const { return stopRequested_.get(); }

    const std::shared_ptr<StoreTask>& noticeDismissTask() const { return noticeDismissTask_.get(); }
    const std::shared_ptr<StoreTask>& menuBarCompletionTask() const { return menuBarCompletionTask_.get(); }

    CaptureSession& captureSession() noexcept { return captureSession_; }
    const CaptureSession& captureSession() const noexcept { return captureSession_; }

    bool hasOpenAIKey() const { return hasOpenAIKey_.get(); }
    void setHasOpenAIKey(bool has) { hasOpenAIKey_.assign(has, observation_); }
    using DownloadTasks = std::unordered_map<core::SpeechModelID, std::shared_ptr<StoreTask>>;
    const DownloadTasks& downloadTasks() const { return downloadTasks_.get(); }
    bool didBootstrap() const { return didBootstrap_.get(); }
    void setDidBootstrap(bool done) { didBootstrap_.assign(done, observation_); }
    bool launchOSChanged() const { return launchOSChanged_.get(); }
    void setLaunchOSChanged(bool changed) { launchOSChanged_.assign(changed, observation_); }
    const std::optional<std::int64_t>& lowDiskFreeGB() const { return lowDiskFreeGB_.get(); }
    void setLowDiskFreeGB(std::optional<std::int64_t> gb) { lowDiskFreeGB_.assign(gb, observation_); }
    const std::shared_ptr<StoreTask>& prewarmTask() const { return prewarmTask_.get(); }
    const std::shared_ptr<StoreTask>& slowPrewarmNoticeTask() const { return slowPrewarmNoticeTask_.get(); }
    bool slowPrewarmNoticeShown() const { return slowPrewarmNoticeShown_.get(); }

    const GlobalShortcutStatus& globalShortcutStatus() const { return globalShortcutStatus_.get(); }

    bool isRecordingShortcut() const { return isRecordingShortcut_.get(); }
    void setRecordingShortcut(bool recording) { isRecordingShortcut_.assign(recording, observation_); }
    const std::shared_ptr<StoreTask>& hotkeyRecoveryTask() const { return hotkeyRecoveryTask_.get(); }

    // --- Hotkey upkeep ---------------------------------------------------
    // Reinstalls the hotkey monitor, then the capsule configuration.
    void applyInteractionPreferences();
    // Installs the monitor with the current shortcut (not while the
    // shortcut recorder owns the keyboard) and refreshes the status.
    void installHotkeyMonitor();
    // Publishes whether the shortcut works; while it does not, a loop
    // retries every 3 s until the permission is granted.
    void refreshGlobalShortcutStatus();
    // Resets a stale grant, prompts, opens the settings and says what to do.
    void repairAccessibility();

    // --- Status and diagnostics actions ---------------------------------
    // The sidebar's one-line status.
    std::string statusLabel() const;
    // A new support id; the old id's events are asked to be deleted.
    void resetSupportID();
    // Writes the support bundle to destination atomically; false (with an
    // error event and a notice) when it cannot be written.
    base::Async<bool> writeDiagnosticsReport(std::filesystem::path destination);

    // --- Model readiness and prewarm -------------------------------------
    // Recomputes every catalogue model's state, one model at a time; models
    // being downloaded are left to their download.
    base::Async<void> refreshModelStates();
    // The same as a task of the store, which the caller may cancel.
    std::shared_ptr<StoreTask> startModelStateRefresh() { return startTask(refreshModelStates()); }
    // The same for the model onboarding recommends.
    base::Async<void> refreshOnboardingModelState();
    // Prewarms once, 0.15 s after the last call, while nothing is captured.
    void schedulePrewarm();
    // Loads the selected model when it is installed (never downloads), with
    // the slow-prewarm notice after 3 s.
    base::Async<void> prewarmSelectedModelIfInstalled();
    // Warms the on-device clean-up for a dictation when both clean-up
    // preferences are on.
    void prewarmDictationCleanupIfNeeded(std::optional<core::TranscriptionMode> mode);
    // The menu's loading text while idle and a model prepares.
    std::optional<std::string> engineLoadingDescription() const;
    // Hands the cloud preferences to the engines.
    base::Async<void> configureCloud();

    // --- Capture settings ------------------------------------------------
    // Built-in profiles for the meeting source preference, then custom ones.
    std::vector<CaptureModeProfile> modeProfiles() const;
    // First profile with this id (built-ins win); absent id gives absent.
    std::optional<CaptureModeProfile> modeProfile(const std::optional<std::string>& id) const;
    std::string selectedModeProfileID() const;
    CaptureModeProfile selectedModeProfile() const;
    // Unknown ids change nothing.
    void selectModeProfile(const std::string& id);
    // The rule of the contextual application, or a fresh unsaved one for it;
    // absent when there is none or it is this application itself.
    std::optional<AppRule> currentAppRule() const;
    bool hasRule(const std::string& bundleIdentifier) const;
    // How a capture for the given rule runs.
    CaptureSettings resolveCaptureSettings(const std::optional<AppRule>& rule) const;
    // Base prompt of mode, then the profile's and the rule's prompts when
    // not empty, joined by line feeds.
    static std::string effectivePrompt(core::TranscriptionMode mode, const std::optional<CaptureModeProfile>& profile,
                                       const std::optional<AppRule>& rule);

    // --- Bootstrap and shutdown -----------------------------------------
    // Once per store: run-session record, launch diagnostics, services,
    // then the start-up task (reload, key, model states, prewarm, pending
    // meeting review after 5 s).
    void bootstrap();
    // When the application becomes active again.
    void reconcileRuntimeState();
    // Once per store: ends what the store runs, marks the session clean and
    // starts the final awaited steps (stop the capture, end streaming, clear
    // the snapshot, flush diagnostics).
    void shutdown();
    // Waits for those final steps at most limit on the store's clock, while
    // the caller's event loop keeps running; false when time ran out.
    base::Async<bool> waitForShutdown(base::Clock::Duration limit);
    void refreshLowDiskWarning(std::int64_t freeDiskGB);
    std::optional<std::string> lowDiskMenuLine() const;
    const std::optional<std::string>& lowDiskWarning() const { return lowDiskWarning_.get(); }
    const std::vector<capture::AudioInputDevice>& inputDevices() const { return inputDevices_.get(); }
    void setInputDevices(std::vector<capture::AudioInputDevice> devices) {
        inputDevices_.assign(std::move(devices), observation_);
    }
    bool didShutdown() const { return didShutdown_.get(); }
    const std::shared_ptr<StoreTask>& runtimeReconciliationTask() const { return runtimeReconciliationTask_.get(); }

    // --- Persistent state ------------------------------------------------
    // Loads rules, vocabulary, modes and the history, each on its own: a
    // file that fails is told in a warning naming it, and the others load
    // all the same. Repairs the mode selection once the modes are known and
    // adopts orphaned recordings once the history is.
    base::Async<void> reloadPersistentState();
    // The history limit the preferences ask for now; absent when unlimited.
    std::optional<int> historyLimit() const;
    // Adopts recordings no history entry refers to, never the file of the
    // capture in progress.
    void recoverUnreferencedRecordings();
    // Puts the store into the failed phase with message and shows it.
    void fail(const std::string& message);

    // --- Transport stop and pipeline failure ---------------------------
    // Stops the device, resumes media, drains the stream and closes the
    // writer, recording timings on the session. Runs once per capture once
    // a stop was requested; never fails (a failure is kept on the session).
    base::Async<void> stopCaptureTransport();
    // Ends the capture whose pipeline failed: once per capture, and only
    // while it is still the current capture and no stop is under way (the
    // stop's finalisation ends it with the failure).
    base::Async<void> capturePipelineFailed(std::exception_ptr error, base::UUID captureID);
    // Reads the capture stream into the pipeline on a thread of its own (the
    // current session's streamFeed, watched by its streamTask); a failure
    // other than cancellation ends the capture it belongs to.
    void startStreamTask(capture::CapturedSampleStream stream, std::shared_ptr<capture::CaptureSamplePipeline> pipeline,
                         base::UUID captureID);
    // The recording file of this capture, whose audio is held in memory too,
    // could not be written (a disk that filled): the capture goes on without
    // it and a warning says what was lost, why and what to do. Once per
    // capture.
    void recordingWriteFailed(const base::UUID& captureID, std::exception_ptr error);
    void replaceCaptureSession(CaptureSession session);
    bool isCurrentCapture(const base::UUID& id) const;
    // A live session's partial text, shown on the store's and the capsule's
    // partial line only while its capture is the current one and the final
    // text has not replaced it: a report that comes late (after a cancel,
    // after the delivery, or once the next capture began) is dropped.
    void showPartialTranscript(const base::UUID& captureID, const std::string& text);
    // The rule's keywords; for a cloud model followed by vocabulary hints,
    // de-duplicated case-insensitively and at most 100.
    std::vector<std::string> captureKeywords(const std::optional<AppRule>& rule,
                                             const core::SpeechModelDescriptor& descriptor,
                                             const std::optional<std::string>& bundleIdentifier) const;
    const std::shared_ptr<StoreTask>& playbackResume() const { return playbackResume_; }

    // --- Cloud key -------------------------------------------------------
    // Stores the key (an empty one removes it) off the GUI thread, then
    // notes whether a key is stored, marks it unchecked, says so and
    // refreshes the model states. A failed save is shown and changes nothing.
    base::Async<void> saveOpenAIKey(std::string key);
    // The text of the key field; the views write it directly.
    const std::string& openAIKeyDraft() const { return openAIKeyDraft_.get(); }
    void setOpenAIKeyDraft(std::string draft) { openAIKeyDraft_.assign(std::move(draft), observation_); }
    // Saves the draft in a task of its own; the draft is emptied once stored
    // (unless it was edited meanwhile).
    void saveOpenAIKey();
    // Checks the stored key against the service in a task of its own. Its
    // result applies only while no key was saved since the check began: a
    // newer key stays unchecked rather than showing the old key's verdict.
    void validateOpenAIKey();
    // The check started last (it may have ended).
    const std::shared_ptr<StoreTask>& keyValidationTask() const noexcept { return keyValidationTask_; }

    // --- Rules, modes and the shortcut -----------------------------------
    // Rule and mode changes go to their stores off the GUI thread, one at a
    // time in the order asked; a failure is reported as fail() while idle,
    // else only as a notice, and leaves the lists as they were.
    void saveRule(AppRule rule);
    // The same save, answered on the GUI thread with the failure's text or
    // nothing; the caller shows a failure itself (the store sets no notice).
    // Not called once the store is gone.
    void saveRule(AppRule rule, std::function<void(std::optional<std::string> failure)> finished);
    void deleteRule(base::UUID id);
    void saveMode(CaptureModeProfile profile);
    void deleteMode(const CaptureModeProfile& profile);
    // Turns the phrase corrections of the rules into vocabulary entries and
    // drops from each rule what the vocabulary now covers. Throws
    // VocabularyError when the merge or validation fails (nothing changed)
    // and VocabularyPersistenceError when a save fails.
    base::Async<void> moveRuleAliasesIntoVocabulary();
    // Suspends the global shortcut for the recorder while nothing is captured.
    void beginShortcutRecording();
    void finishShortcutRecording(const GlobalShortcut& shortcut);
    // The recorder gave up: the shortcut works again, unchanged.
    void clearRecordingShortcut();

    // --- Correction watch ------------------------------------------------
    // After a paste: the edit observer reads the field back later, and the
    // corrections it reports become vocabulary suggestions while learning
    // from edits is on.
    void observeInsertionEdits(std::string insertedText, std::string bundleIdentifier,
                               std::optional<std::string> applicationName);

    // --- History actions -------------------------------------------------
    // Deletes an entry, first cancelling and awaiting its running review.
    void deleteHistory(const base::UUID& id);
    // Transcribes the entry's kept recording again and replaces the entry,
    // if it still exists when the result is ready.
    void retryHistoryTranscription(const HistoryEntry& entry);
    // Empties the history, first cancelling and awaiting a running review.
    void clearHistory();
    // Puts a cleared history back, within the entry limit.
    void undoClearHistory();
    // Ends the offer to put a cleared history back; its recordings go.
    void forgetClearedHistory();
    // Trims the history to the limit the preferences now ask for.
    void applyHistoryRetentionPreference();

    // --- Meeting review --------------------------------------------------
    // The review that runs now and the entry it reviews; the review's
    // scheduler sets both and clears them when it ends.
    const std::shared_ptr<StoreTask>& meetingQualityTask() const { return meetingQualityTask_.get(); }
    const std::optional<base::UUID>& meetingQualityEntryID() const { return meetingQualityEntryID_.get(); }
    void setMeetingQualityReview(std::shared_ptr<StoreTask> task, std::optional<base::UUID> entryID);
    // Starts the review of the newest meeting still waiting for one, when
    // the store is idle, reviews are on and none runs.
    void resumePendingMeetingReview();

    // --- Models ----------------------------------------------------------
    // Downloads (prepares) a local model in a task of its own; cancelling
    // the model's entry in downloadTasks() pauses it.
    void download(const core::SpeechModelID& id);
    // Removes an installed model; a running download of it is stopped first.
    void remove(const core::SpeechModelID& id);
    void useModel(const core::SpeechModelID& id);
    void useAutomaticRouting();

    // --- File transcription ----------------------------------------------
    // Transcribes a picked audio or video file into a new history entry.
    base::Async<void> transcribeFile(std::filesystem::path file);
    // The same, started as the store's own task (awaited before it goes).
    void startFileTranscription(std::filesystem::path file);

    // --- Permissions -----------------------------------------------------
    // Probes the grants on a thread of their own and applies the answer on
    // the GUI thread, then refreshes the shortcut's status.
    void refreshPermissions();
    base::Async<void> refreshPermissionsNow();
    // Lists the input devices on a thread of its own; a failed listing
    // leaves none.
    void refreshInputDevices();

private:
    base::Async<void> runKeyValidation(StoreLifetime life, std::uint64_t generation);
    base::Async<void> runSaveDraft(std::string draft);
    // Runs blocking on a thread of its own once the previous call queued on
    // the same slot has ended (the rule and mode stores take one caller at
    // a time); rethrows its error. False when the store went meanwhile.
    base::Async<bool> runQueued(std::shared_ptr<StoreTask>& slot, std::function<void()> blocking);
    base::Async<void> runRuleChange(StoreLifetime life, std::function<std::vector<AppRule>(AppRuleStore&)> change,
                                    std::function<void(std::optional<std::string>)> finished = {});
    base::Async<void> runModeChange(StoreLifetime life,
                                    std::function<std::vector<CaptureModeProfile>(CaptureModeStore&)> change,
                                    std::function<void()> after);
    // fail() while no capture runs, else only the notice.
    void reportActionFailure(const std::string& message);
    // A history change that could not be saved: told in a warning and the
    // diagnostics, also when the write failed after the change was shown.
    void reportHistorySaveFailure(const std::exception_ptr& failure);
    // Shows or takes back the warning of settings that could not be saved.
    void refreshSettingsSaveWarning();
    void wireActionCallbacks();
    void unwireActionCallbacks();
    base::Async<void> runHistoryDeletion(StoreLifetime life, std::shared_ptr<StoreTask> review, base::UUID id);
    base::Async<void> runHistoryClear(StoreLifetime life, std::shared_ptr<StoreTask> review);
    base::Async<void> runHistoryRetry(StoreLifetime life, HistoryEntry entry);
    base::Async<void> performHistoryTranscriptionRetry(HistoryEntry entry);
    base::Async<void> runRetention(StoreLifetime life);
    base::Async<void> runDownload(StoreLifetime life, core::SpeechModelID id);
    base::Async<void> runRemoval(StoreLifetime life, core::SpeechModelID id, std::shared_ptr<StoreTask> download);
    void finishDownload(const core::SpeechModelID& id);
    base::Async<void> runPermissionRefresh(StoreLifetime life);
    base::Async<void> runDeviceRefresh(StoreLifetime life);

    Observed<std::string> openAIKeyDraft_{StoreField::openAIKeyDraft};
    Observed<std::shared_ptr<StoreTask>> meetingQualityTask_{StoreField::meetingQualityTask};
    Observed<std::optional<base::UUID>> meetingQualityEntryID_{StoreField::meetingQualityEntryID};
    // Moves on with every key save, so a check knows whether its key is
    // still the stored one.
    std::uint64_t openAIKeyGeneration_ = 0;
    std::shared_ptr<StoreTask> keyValidationTask_;
    // The last rule-store and mode-store calls: the next waits for them.
    std::shared_ptr<StoreTask> ruleStoreWork_;
    std::shared_ptr<StoreTask> modeStoreWork_;

public:
    // --- Presentation and delivery aftermath ----------------------------
    // Aliases in every mode; fillers removed only from dictations with the
    // clean-dictation preference on; formatting for the mode last.
    PresentedDictationResult presentTranscription(const core::TranscriptionResult& result, core::TranscriptionMode mode,
                                                  const std::vector<core::TranscriptAlias>& aliases) const;
    // The on-device rewrite when both clean-up preferences are on and the
    // mode is dictation; otherwise the input with the reason it was skipped.
    base::Async<DictationCleanupResult> cleanDictationIfNeeded(core::TranscriptionResult transcription,
                                                               core::TranscriptionMode mode,
                                                               core::SpeechLanguage language);
    // Adds the entry under the history limit of the preferences; throws
    // when the history cannot be saved.
    void saveHistoryEntry(HistoryEntry entry);
    void publishDictationMetrics(const DictationDeliveryMetrics& metrics);
    // Counts the uses of the aliases a delivered dictation matched; when
    // that changed the vocabulary, saves it and waits for the save. True
    // when the vocabulary changed.
    base::Async<bool> recordVocabularyUse(std::vector<core::TranscriptAlias> matchedAliases);
    const std::optional<DictationDeliveryMetrics>& lastDictationMetrics() const { return lastDictationMetrics_.get(); }

    // --- Capture entry --------------------------------------------------
    void toggleCapture(core::DiagnosticInputSource source);
    // Records the first stop request of the current capture.
    void markCaptureStopRequested();

    // Shows the menu-bar completion state for menuBarCompletionDuration,
    // then idle again unless the status changed meanwhile.
    void flashMenuBarCompletion();

    // --- Model preparation and the stall watchdog ------------------------
    // Prepares model with full bookkeeping: readiness, caller count and a
    // model-prepare event. Rethrows the preparation's error.
    base::Async<void> prepareModel(core::SpeechModelID model, core::DiagnosticPrepareTrigger trigger,
                                   core::PreparationProgressHandler progress = {});
    // Marks the cloud key valid and every cloud model ready.
    void markCloudReady();
    // Records what the capture waits on and (re)arms the watchdog.
    void beginWaiting(core::DiagnosticStallCause cause);
    void markCaptureStalled();
    void resolveStallIfNeeded();
    // Cancels the watchdog and gives up the stalled capture (Escape, menu,
    // or the watchdog itself).
    void abandonStalledCapture(core::DiagnosticStallResolution resolution, core::DiagnosticPhaseTrigger trigger);
    // Writes the crash snapshot of the capture state without waiting.
    void persistSnapshot();

    // --- Capture road: start, doors, stop, budgets ------------------------
    // One request to record becomes a running capture; never throws.
    base::Async<void> startCapture();
    // The global shortcut's press and release, and Escape.
    void beginFromHotkey();
    void endFromHotkey();
    void cancelCapture();
    // An input while a capture is busy: abandons a stalled finalisation,
    // else is only logged.
    void handleInputWhileActive(core::DiagnosticInputSource input);
    // Keeps the audio and transcribes it; never fails.
    base::Async<void> stopCapture();
    // The recording's road after the release: the transport stop, the stop
    // cue when asked, then the finalisation.
    base::Async<void> stopAndFinalize(bool cue);
    // Discards a cancelled capture: no transcript, no history, no file.
    base::Async<void> abortActiveCapture(base::UUID sessionID);
    // A start ended by a stop or cancel before its transport started.
    void endStartBeforeTransport(base::UUID sessionID);
    // Ends live recognition of the current capture; never fails.
    base::Async<void> cancelActiveStreaming();
    void scheduleCloudBudgetStop();
    void scheduleBufferedBatchBudgetStop();
    const std::optional<core::TranscriptionMode>& activeMode() const { return activeMode_; }
    const std::optional<core::SpeechLanguage>& activeLanguage() const { return activeLanguage_; }
    const std::optional<capture::AudioCaptureSource>& activeCaptureSource() const { return activeCaptureSource_; }

    // --- Capture road: finalisation and retention -------------------------
    // Transcribes, presents, delivers and records the stopped capture;
    // once per capture, never fails.
    base::Async<void> finalizeActiveCapture();
    // Back to idle: phase, stall, active values, session, stop flag and
    // partial line.
    void resetCaptureState(bool keepingNotice);
    // Keeps a failed capture's recording in history when recordings are kept.
    base::Async<RecordingRetentionOutcome> retainRecordingAfterFailure();
    // Completes a buffered capture's recording file, with its samples when
    // persistSamples; the seconds it took (0 when there was nothing to do).
    base::Async<double> finalizeBufferedRecording(bool persistSamples);
    // A transcript whose capture was given up goes to history alone.
    base::Async<void> storeOrphanTranscript(core::TranscriptionResult result, core::TranscriptionMode mode,
                                            core::SpeechLanguage language);
    // Gives up the stalled capture with this id and says what became of it.
    base::Async<RecordingRetentionOutcome> abandonCaptureAudio(std::optional<base::UUID> sessionID);
    // Starts the second review of a long meeting when none runs and the
    // preference allows it.
    void scheduleMeetingQualityReview(HistoryEntry entry, core::TranscriptionResult primary,
                                      std::filesystem::path audioURL, std::vector<core::TranscriptAlias> aliases);
    // The history entry a pending meeting review would pick: a meeting with
    // a pending or running report, word timings and a recording.
    static bool isPendingMeetingReview(const HistoryEntry& entry);

private:
    base::Async<void> dismissNoticeLater(StoreLifetime life, std::string text);
    base::Async<void> runStallWatchdog(StoreLifetime life, base::Clock::Duration warning,
                                       base::Clock::Duration abandon);
    base::Async<void> runAbandon(StoreLifetime life, std::optional<base::UUID> sessionID, CaptureStall stall,
                                 core::DiagnosticStallResolution resolution);
    base::Async<void> endCompletionFlash(StoreLifetime life);
    base::Async<void> writeSnapshots(StoreLifetime life);
    DiagnosticExportState exportState() const;
    base::Async<void> prewarmAfterDebounce(StoreLifetime life);
    base::Async<void> recordLaunch(StoreLifetime life, AppPreferences::RuntimeSessionStart start,
                                   std::optional<std::int64_t> previousBuild, std::optional<std::string> previousOS,
                                   std::int64_t freeDiskGB);
    base::Async<void> runStartup(StoreLifetime life);
    base::Async<void> runReconciliation(StoreLifetime life);
    base::Async<void> finishShutdown();
    base::Async<void> runStream(StoreLifetime life, std::shared_ptr<base::Task<void>> feed, base::UUID captureID);
    bool accessibilityGranted() const;
    void scheduleHotkeyRecovery();
    base::Async<void> runHotkeyRecovery(StoreLifetime life);
    base::Async<void> runAccessibilityRepair(StoreLifetime life);
    void scheduleSlowPrewarmNotice(const core::SpeechModelID& model);
    void finishSlowPrewarmNotice(bool succeeded);
    base::Async<void> showSlowPrewarmNotice(StoreLifetime life, core::SpeechModelID model);
    base::Async<void> runDetached(std::function<base::Async<void>()> body);
    void updateEscapeCancellation();
    void observePhaseChange(const RecordingPhase& previous);
    void recordPhaseTransition(const RecordingPhase& previous);
    std::int64_t millisecondsSincePhaseEntered() const;
    base::Date now() const;
    StoreLifetime lifetime() const { return life_; }
    std::shared_ptr<StoreTask> startTask(base::Async<void> body) { return tasks_.start(std::move(body)); }
    std::shared_ptr<StoreTask> startTaskNow(base::Async<void> body) { return tasks_.startNow(std::move(body)); }

    // --- Capture road -----------------------------------------------------
    struct FinalizationState;
    void useOwnCaptureRoad();
    // As retainRecordingAfterFailure; evenWhenNotKept keeps the audio of a
    // capture that does not keep recordings (its loss was not asked for).
    base::Async<RecordingRetentionOutcome> retainRecording(bool evenWhenNotKept);
    // Ends a failed capture with notice: with keepsAudio its recording goes to
    // history where retainRecording allows (the notice then says so), else
    // the buffered recording is closed; an audio not kept is removed. Back to
    // idle, with the failed capsule.
    base::Async<void> endFailedCapture(std::string notice, bool keepsAudio, bool evenWhenNotKept);
    // What keeps model from transcribing now, as the text to show: a cloud
    // model while the cloud is not allowed (cloudDisabled), a cloud that
    // cannot be configured (its error), a model not installed (notInstalled;
    // the models page opens). None when it can run.
    base::Async<std::optional<std::string>> modelUnavailability(core::SpeechModelID model, bool isCloud,
                                                                std::string cloudDisabled, std::string notInstalled);
    // The model a file or a kept recording is transcribed with, once it is
    // in this build, allowed and installed; otherwise the reason is reported
    // with fail() and nothing comes back. `notInstalledAction` ends "Download
    // or configure <model> ..."; `refuseAutomaticCloud` refuses a cloud model
    // the automatic choice picked.
    base::Async<std::optional<core::SpeechModelDescriptor>> fileTranscriptionModel(core::SpeechModelID model,
                                                                                   std::string cloudDisabled,
                                                                                   std::string notInstalledAction,
                                                                                   bool refuseAutomaticCloud);
    base::Async<void> runStart(StoreLifetime life);
    base::Async<void> runCloudBudget(StoreLifetime life, base::Clock::Duration budget);
    base::Async<void> runBufferedBatchBudget(StoreLifetime life, base::Clock::Duration budget);
    base::Async<void> failStart(std::exception_ptr error, base::UUID sessionID);
    // This capture's recording file, or null when the recordings folder
    // refuses it and the audio is held in memory (the capture then goes on
    // without one and the user is told); throws RecordingsFolderError when
    // nothing else would hold the audio.
    std::shared_ptr<capture::AudioFileWriter> openRecordingFile(const base::UUID& sessionID, bool audioHeldInMemory);
    void withdrawRecordingNotKeptWarning();
    // Shows why no recording is kept of this capture, in place of an earlier
    // capture's warning.
    void warnRecordingNotKept(const capture::RecordingsFolderError& refused);
    // The error a capture that failed is ended with: a write of the
    // recording file that failed is told as the folder's refusal (what the
    // system said and the remedy), any other error as it is.
    std::exception_ptr captureFailureOf(std::exception_ptr error);
    // What ended the capture's stream, seen by whichever of the stop and the
    // stream's watcher comes first: a failed write, a lost input, a failure.
    void takeStreamEnd(std::exception_ptr feedFailure);
    // Tells the user that the capture's input went away (once per capture);
    // the warning stays until dismissed or the next capture records.
    void tellInputLost(const std::exception_ptr& lost, const base::UUID& captureID);
    void withdrawInputLostWarning();
    base::Async<void> finishTranscriptionFailure(std::exception_ptr error, FinalizationState& state);
    base::Async<void> deliverTranscript(FinalizationState& state);
    base::Async<void> completeDelivered(FinalizationState& state);
    base::Async<void> completeNoSpeech(FinalizationState& state, std::string notice);
    // What the stopped capture holds; absent when it cannot be measured.
    base::Async<std::optional<capture::AudioSignalSummary>> measureCapturedSignal();
    base::Async<void> runMeetingQualityReview(StoreLifetime life, HistoryEntry entry, core::TranscriptionResult primary,
                                              std::filesystem::path audioURL,
                                              std::vector<core::TranscriptAlias> aliases);
    void removeRecordingFile();
    void showCapsuleFailure();
    void hideCapsule();
    std::optional<core::TranscriptionMode> activeMode_;
    std::optional<core::SpeechLanguage> activeLanguage_;
    std::optional<capture::AudioCaptureSource> activeCaptureSource_;

    AppStoreDependencies deps_;
    AppPreferences& preferences_;
    StoreObservation observation_;
    StoreTaskSet tasks_;
    std::shared_ptr<const void> lifeToken_;
    StoreLifetime life_;

    Observed<AppDestination> destination_{StoreField::destination, AppDestination::home};
    Observed<RecordingPhase> recordingPhase_{StoreField::recordingPhase};
    Observed<EngineReadiness> engineReadiness_{StoreField::engineReadiness};
    Observed<std::optional<CaptureStall>> captureStall_{StoreField::captureStall};
    Observed<MenuBarStatus> menuBarStatus_{StoreField::menuBarStatus, MenuBarStatus::idle};
    Observed<std::string> partialTranscript_{StoreField::partialTranscript};
    Observed<std::string> lastTranscript_{StoreField::lastTranscript};
    Observed<std::optional<std::string>> notice_{StoreField::notice};
    Observed<std::vector<std::string>> warnings_{StoreField::warnings};
    Observed<std::vector<AppRule>> rules_{StoreField::rules};
    Observed<std::optional<HistoryEntry>> pendingFixWordEntry_{StoreField::pendingFixWordEntry};
    Observed<std::vector<CaptureModeProfile>> customModes_{StoreField::customModes};
    Observed<ModelStates> modelStates_{StoreField::modelStates};
    Observed<OpenAICredentialState> openAICredentialState_{StoreField::openAICredentialState};
    Observed<std::optional<core::SpeechModelID>> activeModelID_{StoreField::activeModelID};
    Observed<std::optional<ExternalApplicationIdentity>> contextualApplication_{StoreField::contextualApplication};
    Observed<base::Date> phaseEnteredAt_{StoreField::phaseEnteredAt};
    Observed<core::DiagnosticPhaseTrigger> pendingPhaseTrigger_{StoreField::pendingPhaseTrigger,
                                                                core::DiagnosticPhaseTrigger::system};
    Observed<std::optional<core::DiagnosticStallCause>> captureWaitingOn_{StoreField::captureWaitingOn};
    Observed<std::shared_ptr<StoreTask>> stallWatchdogTask_{StoreField::stallWatchdogTask};
    Observed<std::unordered_map<core::SpeechModelID, int>> prepareCallers_{StoreField::prepareCallers};
    Observed<bool> didPrepareAnyModel_{StoreField::didPrepareAnyModel};
    Observed<bool> isStartPending_{StoreField::isStartPending};
    Observed<bool> stopRequested_{StoreField::stopRequested};
    Observed<std::shared_ptr<StoreTask>> noticeDismissTask_{StoreField::noticeDismissTask};
    Observed<std::shared_ptr<StoreTask>> menuBarCompletionTask_{StoreField::menuBarCompletionTask};
    Observed<bool> hasOpenAIKey_{StoreField::hasOpenAIKey};
    Observed<GlobalShortcutStatus> globalShortcutStatus_{StoreField::globalShortcutStatus};
    Observed<DownloadTasks> downloadTasks_{StoreField::downloadTasks};
    // Downloads begun so far, per model: a probe of a model's files during
    // which a download began (and maybe already ended) leaves the model's
    // state to that download.
    std::unordered_map<core::SpeechModelID, std::uint64_t> downloadsBegun_;
    Observed<bool> didBootstrap_{StoreField::didBootstrap};
    Observed<bool> didShutdown_{StoreField::didShutdown};
    Observed<bool> launchOSChanged_{StoreField::launchOSChanged};
    Observed<std::optional<std::string>> lowDiskWarning_{StoreField::lowDiskWarning};
    Observed<std::optional<std::int64_t>> lowDiskFreeGB_{StoreField::lowDiskFreeGB};
    Observed<std::shared_ptr<StoreTask>> prewarmTask_{StoreField::prewarmTask};
    Observed<std::shared_ptr<StoreTask>> slowPrewarmNoticeTask_{StoreField::slowPrewarmNoticeTask};
    Observed<bool> slowPrewarmNoticeShown_{StoreField::slowPrewarmNoticeShown};
    Observed<std::vector<capture::AudioInputDevice>> inputDevices_{StoreField::inputDevices};
    Observed<std::shared_ptr<StoreTask>> runtimeReconciliationTask_{StoreField::runtimeReconciliationTask};
    Observed<std::shared_ptr<StoreTask>> hotkeyRecoveryTask_{StoreField::hotkeyRecoveryTask};
    Observed<bool> isRecordingShortcut_{StoreField::isRecordingShortcut};
    Observed<std::optional<DictationDeliveryMetrics>> lastDictationMetrics_{StoreField::lastDictationMetrics};
    std::shared_ptr<StoreTask> shutdownTask_;
    std::shared_ptr<StoreTask> playbackResume_;
    // The capture whose pipeline failure was handled, so it is handled once.
    std::optional<base::UUID> failedCaptureID_;

    // The shown warning of each file whose save failed, and the kept-aside
    // files already told.
    std::map<DataFile, std::string> notSavedWarnings_;
    std::set<std::filesystem::path> toldAside_;
    // The warning of the last capture whose recording file was refused,
    // while it is shown.
    std::optional<std::string> shownRecordingNotKept_;
    // The warning of the last capture whose input went away, while shown.
    std::optional<std::string> shownInputLost_;

    CaptureSession captureSession_;
    base::Date launchedAt_;
    std::optional<core::DiagnosticSnapshot> pendingSnapshot_;
    bool snapshotWriterRunning_ = false;
    // Set when shutdown clears the snapshot: no write may land after it.
    bool snapshotsStopped_ = false;
    // Microphone listings a refresh stopped waiting for; they call the
    // lifecycle services, so they are joined first when the store goes.
    OutlivingThreads deviceListings_;
};

}  // namespace vantoril::app
