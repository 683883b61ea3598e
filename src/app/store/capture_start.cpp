// The start of a capture: settings for the application in front, the
// permission and model checks, the session, the transport, the model and,
// for live models, the streaming session. A stop or cancel that arrives
// while the start waits is honoured at fixed checkpoints.

#include <utility>

#include "app/store/app_store.h"
#include "base/concurrency/cancellation.h"
#include "base/concurrency/manual_executor.h"
#include "base/concurrency/task.h"
#include "core/engines/speech_engine_error.h"
#include "base/log/logger.h"
#include "core/catalog/vantoril_models.h"
#include "core/vocabulary/vocabulary_rules.h"
#include "base/error/error.h"
#include "app/store/store_logs.h"
#include "capture/errors/capture_error.h"
#include "capture/errors/capture_log.h"
#include "capture/recording/recordings_folder_error.h"

namespace vantoril::app {

namespace {

// The pipeline forwards on a thread of its own and may block there: the
// coordinator's append runs to its end on a private loop of that thread.
void appendBlocking(TranscriptionCoordinating& coordinator, const std::vector<float>& chunk) {
    base::ManualExecutor loop;
    auto append = coordinator.append(chunk);
    append.start(loop);
    while (!loop.runUntil([&] { return append.isDone(); }, std::chrono::seconds(1))) {}
    append.result();
}

// Why the microphone cannot be recorded: a sound server that refused this
// client is a refusal of access; no server at all is told as such, with
// what brings one back, since no permission of the user's would help.
std::string microphoneUnavailableText(MicrophoneAccess access) {
    if (access == MicrophoneAccess::refused) return "Microphone access is required for the selected capture source.";
    return capture::CaptureError::description(capture::CaptureError::Kind::soundServerUnreachable);
}

std::vector<core::SpeechLanguage> requestLanguages(core::SpeechLanguage language) {
    if (language == core::SpeechLanguage::automatic) return {};
    return {language};
}

}  // namespace

base::Async<void> AppStore::startCapture() {
    const StoreLifetime life = lifetime();
    if (!recordingPhase().isIdleOrFailed() || isStartPending()) co_return;
    setStartPending(true);
    if (const auto& review = meetingQualityTask()) review->cancel();
    setNotice(std::nullopt);
    setPartialTranscript("");
    setLastTranscript("");
    auto run = runStart(life);
    co_await run;
    if (!life.expired()) setStartPending(false);
}

base::Async<void> AppStore::runStart(StoreLifetime life) {
    // B. Settings of this capture.
    core::AppContext frontmost;
    if (deps_.contextService) frontmost = deps_.contextService->capture(false, {});
    std::optional<std::uint32_t> frontmostWindow;
    // With one of our own windows in front (the capsule clicked, which some
    // compositors give the keyboard) the target is the application before
    // it, whose window is found again by its id.
    if (deps_.insertion &&
        (!deps_.ownBundleIdentifier || deps_.insertion->frontmostApplication() != deps_.ownBundleIdentifier))
        frontmostWindow = deps_.insertion->frontmostWindow();
    const bool captureAppContext = preferences().captureAppContext();
    std::optional<core::AppContext> ruleContext;
    if (captureAppContext) ruleContext = frontmost;
    std::optional<AppRule> rule;
    if (ruleContext && ruleContext->bundleIdentifier) {
        for (const auto& candidate : rules()) {
            if (candidate.bundleIdentifier == *ruleContext->bundleIdentifier) {
                rule = candidate;
                break;
            }
        }
    }
    const bool includeSelectedText = rule ? rule->includeSelectedText : preferences().captureSelectedText();
    std::optional<core::AppContext> context = ruleContext;
    if (captureAppContext && includeSelectedText && deps_.contextService) {
        context = deps_.contextService->capture(true, {});
    }
    const CaptureSettings settings = resolveCaptureSettings(rule);

    // C. Permission and model checks: nothing is open yet.
    if (settings.captureSource != capture::AudioCaptureSource::systemAudio && deps_.requestMicrophoneAccess &&
        !(deps_.permissions && deps_.permissions->microphone() == PermissionState::granted)) {
        auto request = deps_.requestMicrophoneAccess();
        const MicrophoneAccess access = co_await request;
        if (life.expired()) co_return;
        if (access != MicrophoneAccess::available) {
            fail(microphoneUnavailableText(access));
            co_return;
        }
    }
    const auto descriptor = core::VantorilModels::descriptor(settings.model);
    if (!descriptor || descriptor->integrationStatus != core::ModelIntegrationStatus::available) {
        fail("The selected model is not available in this build.");
        co_return;
    }
    const bool isCloud = descriptor->location == core::ModelLocation::cloud;
    {
        auto check = modelUnavailability(settings.model, isCloud,
                                         "Cloud transcription is disabled. Enable it explicitly in Settings.",
                                         "Download or configure " + descriptor->name + " before recording.");
        const std::optional<std::string> unavailable = co_await check;
        if (life.expired()) co_return;
        if (unavailable) {
            fail(*unavailable);
            co_return;
        }
    }

    // D. The session.
    if (stopRequested()) co_return;
    const base::UUID sessionID = base::UUID::random();
    CaptureSession fresh;
    fresh.id = sessionID;
    fresh.startInFlight = true;
    replaceCaptureSession(std::move(fresh));
    setRecordingPhase(RecordingPhase::preparing());
    setActiveModelID(settings.model);
    activeMode_ = settings.mode;
    activeLanguage_ = settings.language;
    activeCaptureSource_ = settings.captureSource;

    captureSession_.prompt = effectivePrompt(settings.mode, settings.profile, rule);
    if (rule) captureSession_.aliases = rule->aliases;
    if (deps_.vocabularyModel) {
        std::optional<std::string_view> bundle;
        if (context && context->bundleIdentifier) bundle = *context->bundleIdentifier;
        auto vocabularyAliases = core::VocabularyRules::aliases(deps_.vocabularyModel->entries(), bundle);
        captureSession_.aliases.insert(captureSession_.aliases.end(), vocabularyAliases.begin(),
                                       vocabularyAliases.end());
    }
    captureSession_.shouldInsert = rule ? rule->automaticallyInsert : preferences().automaticallyInsert();
    captureSession_.insertionTurnedOffByRule = rule && !rule->automaticallyInsert;
    // During setup the practice text stays in the setup window: it is never
    // pasted into an application that happens to lie behind it.
    if (frontmost.bundleIdentifier && frontmost.bundleIdentifier != deps_.ownBundleIdentifier &&
        preferences().onboardingComplete()) {
        captureSession_.insertionTarget = frontmost.bundleIdentifier;
        captureSession_.insertionTargetWindow = frontmostWindow;
    }
    captureSession_.keepRecording = settings.mode == core::TranscriptionMode::meeting || preferences().keepRecordings();
    prewarmDictationCleanupIfNeeded(settings.mode);
    if (preferences().playsRecordingCue() && deps_.recordingCue) deps_.recordingCue->playStartCue();
    if (playbackResume_) {
        auto previous = std::move(playbackResume_);
        playbackResume_.reset();
        auto wait = StoreTask::waitUntilDone(previous);
        co_await wait;
        if (life.expired()) co_return;
    }
    if (settings.captureSource == capture::AudioCaptureSource::microphone && deps_.playbackSuppression) {
        auto begin = deps_.playbackSuppression->begin(preferences().playbackBehavior(), sessionID);
        co_await begin;
        if (life.expired()) co_return;
    }
    if (!isCurrentCapture(sessionID) || stopRequested()) {
        endStartBeforeTransport(sessionID);
        co_return;
    }

    // E. The capsule.
    if (deps_.capsule) {
        deps_.capsule->showPreparing(CaptureCapsule::Presentation{
            descriptor->name, std::string(core::displayName(settings.language)), settings.mode,
            settings.profile ? settings.profile->name : std::string(core::title(settings.mode))});
    }

    // F. The context the engines see.
    {
        core::AppContext sessionContext;
        std::optional<std::string> bundle;
        if (context) {
            sessionContext.bundleIdentifier = context->bundleIdentifier;
            sessionContext.applicationName = context->applicationName;
            sessionContext.windowTitle = context->windowTitle;
            if (includeSelectedText) sessionContext.selectedText = context->selectedText;
            bundle = context->bundleIdentifier;
        }
        sessionContext.keywords = captureKeywords(rule, *descriptor, bundle);
        captureSession_.context = std::move(sessionContext);
    }

    // G-I. Recording file, transport and model; failures end in failStart.
    std::exception_ptr failure;
    try {
        if (!deps_.recordingFiles || !deps_.captureStart) {
            throw core::SpeechEngineError::unavailable("Audio capture is not available");
        }
        clearRecordingsFolderPlace();
        const bool retain = settings.mode != core::TranscriptionMode::meeting && !settings.usesStreaming && !isCloud &&
                            settings.captureSource == capture::AudioCaptureSource::microphone;
        const auto url = deps_.recordingFiles->recordingURL(sessionID);
        const bool audioHeldInMemory = retain || settings.usesStreaming;
        auto writer = openRecordingFile(sessionID, audioHeldInMemory);
        captureSession_.recordingURL = url;
        if (settings.captureSource == capture::AudioCaptureSource::microphoneAndSystem &&
            preferences().preserveMeetingLanes() && settings.mode == core::TranscriptionMode::meeting &&
            deps_.prepareLaneArchive) {
            try {
                auto lanes = url;
                lanes.replace_extension("lanes.caf");
                deps_.prepareLaneArchive(lanes);
            } catch (...) {
                // The capture goes on without its lane archive.
            }
        }
        captureSession_.usesStreaming = settings.usesStreaming;
        TranscriptionCoordinating* coordinator = &deps_.coordinator;
        // A file that cannot be written any more (a disk that fills) costs
        // only the file where memory holds the audio too: the capture goes
        // on and the user is told from the GUI thread.
        capture::CaptureSamplePipeline::WriteFailureHandler onWriteFailure;
        if (audioHeldInMemory) {
            base::Executor& executor = deps_.executor;
            onWriteFailure = [this, life, &executor, sessionID](std::exception_ptr error) {
                executor.post([this, life, sessionID, error] {
                    if (!life.expired()) recordingWriteFailed(sessionID, error);
                });
            };
        }
        // The pipeline forwards from its own thread and waits there.
        captureSession_.pipeline = std::make_shared<capture::CaptureSamplePipeline>(
            writer, settings.usesStreaming,
            [coordinator](const std::vector<float>& chunk) { appendBlocking(*coordinator, chunk); },
            std::move(onWriteFailure));
        std::optional<std::string> device;
        if (settings.captureSource != capture::AudioCaptureSource::systemAudio) device = preferences().inputDeviceUID();
        std::optional<AudioCaptureStartResult> started;
        std::exception_ptr startFailure;
        try {
            auto start = deps_.captureStart(settings.captureSource, device, retain);
            started = co_await start;
        } catch (...) {
            startFailure = std::current_exception();
        }
        if (life.expired()) co_return;
        // H. The transport start returned.
        if (captureSession_.id == sessionID) captureSession_.startInFlight = false;
        if (startFailure) std::rethrow_exception(startFailure);
        if (captureSession_.id != sessionID) {
            // Another capture took over meanwhile: this transport goes again.
            if (deps_.captureStop) {
                try {
                    auto stop = deps_.captureStop();
                    co_await stop;
                } catch (...) {}
            }
            if (!life.expired() && deps_.playbackSuppression) {
                auto end = deps_.playbackSuppression->end();
                co_await end;
            }
            co_return;
        }
        // The input records again: an earlier capture's lost input is past.
        withdrawInputLostWarning();
        captureSession_.usesBufferedBatchCapture = started->usesBufferedBatch;
        // Without a file only kept samples or a live session hold the audio.
        if (!writer && !started->usesBufferedBatch && !captureSession_.usesStreaming)
            std::rethrow_exception(captureSession_.recordingFileFailure);
        if (captureSession_.cancellationRequested) {
            auto abort = abortActiveCapture(sessionID);
            co_await abort;
            co_return;
        }
        if (started->usesBufferedBatch) scheduleBufferedBatchBudgetStop();
        if (settings.captureSource != capture::AudioCaptureSource::microphone && deps_.markSystemAudioCaptured) {
            deps_.markSystemAudioCaptured();
        }
        // Also a buffered capture writes what its stream yields as it
        // arrives, so a crash leaves the audio on disk.
        startStreamTask(started->stream, captureSession_.pipeline, sessionID);
        if (stopRequested()) {
            auto stop = stopCaptureTransport();
            co_await stop;
            if (life.expired()) co_return;
        }
        captureWaitingOn_.assign(core::DiagnosticStallCause::modelPrepare, observation_);
        persistSnapshot();
        auto prepare = prepareModel(settings.model, core::DiagnosticPrepareTrigger::capture);
        co_await prepare;
        if (life.expired()) co_return;

        // I. The model is ready.
        if (!isCurrentCapture(sessionID) || captureSession_.recordingURL != url) co_return;
        if (!stopRequested()) captureWaitingOn_.assign(std::nullopt, observation_);
        if (isCloud) markCloudReady();
        if (captureSession_.usesStreaming) {
            core::StreamingSessionConfiguration configuration(settings.model, requestLanguages(settings.language),
                                                              settings.mode, captureSession_.context,
                                                              captureSession_.prompt, {});
            // The session may report once more after it was cancelled or
            // ended: which capture is current is asked on the GUI thread.
            base::Executor& executor = deps_.executor;
            auto onPartial = [this, life, &executor, sessionID](const std::string& text) {
                executor.post([this, life, sessionID, text] {
                    if (!life.expired()) showPartialTranscript(sessionID, text);
                });
            };
            auto open = deps_.coordinator.startStreaming(std::move(configuration), onPartial);
            co_await open;
            if (life.expired() || !isCurrentCapture(sessionID)) co_return;
            captureSession_.streamingSessionStarted = true;
            auto pipeline = captureSession_.pipeline;
            base::Task<void> activate([pipeline] { pipeline->markStreamingReady(); });
            co_await std::move(activate);
            if (life.expired() || !isCurrentCapture(sessionID)) co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto handle = failStart(failure, sessionID);
        co_await handle;
        co_return;
    }

    // J. Recording, or straight to finalisation when a stop came meanwhile.
    if (stopRequested()) {
        auto finalize = finalizeActiveCapture();
        co_await finalize;
        co_return;
    }
    setRecordingPhase(RecordingPhase::recording(now()));
    if (isCloud) scheduleCloudBudgetStop();
    if (deps_.capsule) deps_.capsule->showListening();
    captureLog().info("Capture started with model {}", settings.model.rawValue);
}

void AppStore::showPartialTranscript(const base::UUID& captureID, const std::string& text) {
    if (!isCurrentCapture(captureID) || captureSession_.partialLineClosed) return;
    setPartialTranscript(text);
    if (deps_.capsule) deps_.capsule->setPartialTranscript(text);
}

std::shared_ptr<capture::AudioFileWriter> AppStore::openRecordingFile(const base::UUID& sessionID,
                                                                      bool audioHeldInMemory) {
    const auto& folder = deps_.recordingFiles->directory();
    try {
        auto writer = std::make_shared<capture::AudioFileWriter>(deps_.recordingFiles->makeRecordingURL(sessionID));
        // The folder takes recordings again: an earlier warning is no longer true.
        withdrawRecordingNotKeptWarning();
        return writer;
    } catch (...) {
        const capture::RecordingsFolderError refused(folder, std::current_exception());
        auto failure = std::make_exception_ptr(refused);
        captureLog().error("No recording file could be created: {}", capture::describeForLog(failure));
        // Audio that only the file would have held cannot be captured at all.
        if (!audioHeldInMemory) std::rethrow_exception(failure);
        captureSession_.recordingFileFailure = failure;
        warnRecordingNotKept(refused);
        return nullptr;
    }
}

void AppStore::warnRecordingNotKept(const capture::RecordingsFolderError& refused) {
    LostRecording lost = LostRecording::recoveryFile;
    if (captureSession_.keepRecording)
        lost = activeMode_ == core::TranscriptionMode::meeting ? LostRecording::meetingRecording
                                                               : LostRecording::dictationRecording;
    // One warning at a time: the latest cause replaces an earlier one.
    withdrawRecordingNotKeptWarning();
    shownRecordingNotKept_ = recordingNotKeptWarning(refused, lost);
    addWarning(*shownRecordingNotKept_);
}

void AppStore::withdrawRecordingNotKeptWarning() {
    if (!shownRecordingNotKept_) return;
    withdrawWarning(*shownRecordingNotKept_);
    shownRecordingNotKept_.reset();
}

base::Async<void> AppStore::failStart(std::exception_ptr error, base::UUID sessionID) {
    const StoreLifetime life = lifetime();
    if (captureSession_.id == sessionID) captureSession_.startInFlight = false;
    if (captureSession_.cancellationRequested && captureSession_.id == sessionID) {
        auto abort = abortActiveCapture(sessionID);
        co_await abort;
        co_return;
    }
    if (captureSession_.id != sessionID) co_return;
    {
        auto cancel = cancelActiveStreaming();
        co_await cancel;
        if (life.expired()) co_return;
        auto stop = stopCaptureTransport();
        co_await stop;
        if (life.expired()) co_return;
    }
    // Only a cancellation of this start itself ends it quietly. One the
    // store did not ask for (a shared preparation cancelled by a paused
    // download, a replaced prewarm) fails the capture with a notice, and the
    // audio already captured is kept in history.
    const bool cancelled = base::isCancellation(error);
    if (cancelled && base::isCancelled()) {
        removeRecordingFile();
        hideCapsule();
        resetCaptureState(false);
        co_return;
    }
    deps_.diagnostics.log(core::diagnostic_events::ErrorEvent::fromError(
        core::DiagnosticErrorDomain::capture, error,
        captureWaitingOn() == core::DiagnosticStallCause::modelPrepare ? core::DiagnosticErrorStage::prepare
                                                                       : core::DiagnosticErrorStage::captureStart));
    const std::string description =
        cancelled ? std::string("Model preparation was interrupted before it finished") : base::describe(error);
    auto end = endFailedCapture(description, stopRequested() || cancelled, cancelled);
    co_await end;
}

void AppStore::removeRecordingFile() {
    if (!captureSession_.recordingURL || !deps_.recordingFiles) return;
    // A shutdown is no failure: whatever path a capture ends on after it,
    // the recording stays for the next start to recover.
    if (didShutdown()) {
        lifecycleLog().info("Kept the recording of a capture interrupted by shutdown for recovery");
        return;
    }
    try {
        deps_.recordingFiles->removeManagedRecording(captureSession_.recordingURL->string());
    } catch (...) {
        // A file that cannot be removed stays; nothing else depends on it.
    }
}

void AppStore::showCapsuleFailure() {
    if (deps_.capsule) deps_.capsule->fail();
    if (deps_.showFailedCapsule) deps_.showFailedCapsule();
}

void AppStore::hideCapsule() {
    if (deps_.capsule) deps_.capsule->hide();
}

}  // namespace vantoril::app
