// Finalisation of a stopped capture: transcription on one of three roads,
// presentation and clean-up, the signal check and the recording's fate, the
// history entry, delivery into the target application, and the endings with
// their metrics. Every step after a wait checks that its capture is still
// the current one and hands a late transcript to history alone otherwise.

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/delivery/dictation_copy_reason.h"
#include "app/store/app_store.h"
#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "base/log/logger.h"
#include "base/text/character_set.h"
#include "capture/analysis/audio_signal_accumulator.h"
#include "core/catalog/vantoril_models.h"
#include "core/diagnostics/diagnostic_identifiers.h"
#include "core/engines/speech_engine_error.h"
#include "base/error/error.h"
#include "app/store/store_logs.h"

namespace vantoril::app {

namespace {

// The least audio a recognition can take: a capture shorter than this was a
// tap of the shortcut, not a dictation.
constexpr double kShortestDictationSeconds = 0.3;

// Whole milliseconds, cut toward zero; negative and non-finite give 0.
std::int64_t wholeMilliseconds(double seconds) {
    // Casting a NaN or an infinity to an integer is undefined behaviour, so they are sorted out
    // before any arithmetic.
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    const double ms = std::trunc(seconds * 1000);
    // The bound lies just under 2^63, about 9.22e18, so the cast cannot overflow; anything from
    // the bound up gives the largest value. An ordinary input such as 1.2345 s becomes 1234.5 and
    // is cut to 1234.
    return ms >= 9.0e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms);
}

// Built from constants alone: neither the exception's text nor anything of the dictation goes into
// the event.
core::diagnostic_events::ErrorEvent historySaveFailedEvent() {
    core::diagnostic_events::ErrorEvent event;
    event.domain = core::DiagnosticErrorDomain::history;
    event.kind = core::DiagnosticErrorKind(core::DiagnosticSanitizer::identifier("HistoryStore.saveFailed", 96));
    event.stage = core::DiagnosticErrorStage::history;
    return event;
}

}  // namespace

// The values one finalisation carries from step to step.
struct AppStore::FinalizationState {
    // Compared with captureSession_.id after waits to tell whether the session still belongs to
    // this finalisation. It also becomes the id of the history entry.
    base::UUID captureID;
    // The zero point of the stop, delivery and idle times below, all of them seconds on
    // deps_.sleepClock.
    base::Clock::Instant stopInstant;
    double captureStopTime = 0;
    double captureStopDispatchTime = 0;
    std::optional<double> deviceStopTime;
    std::optional<double> streamDrainTime;
    core::SpeechModelID model;
    core::TranscriptionMode mode = core::TranscriptionMode::dictation;
    core::SpeechLanguage language{};
    base::Clock::Instant transcriptionStart;
    bool streaming = false;
    // Filled before any ending that takes this state can run, so the later steps dereference it
    // without a test.
    std::optional<std::filesystem::path> recordingURL;
    std::vector<core::TranscriptAlias> aliases;
    // Keeps its default values when a capture ends as too short, since no engine has run by then;
    // measuredMetrics reads it all the same.
    core::TranscriptionResult engineResult;
    double transcriptionWallTime = 0;
    PresentedDictationResult presented;
    bool vocabularyUsed = false;
    DictationCleanupResult cleaned;
    // Delivery.
    bool keepRecording = false;
    std::optional<capture::AudioSignalSummary> signal;
    bool usableSignal = false;
    std::string text;
    bool transcriptEmpty = false;
    double writerFinishTime = 0;
    // Marks a recording held back because the transcript is empty although the signal was usable.
    // completeDelivered then leaves the file alone even when the user does not keep recordings.
    bool audioSavedWithoutTranscript = false;
    bool reviewPending = false;
    HistoryEntry entry;
    double deliveryTime = 0;
    std::optional<double> insertionCallTime;
    DictationDeliveryOutcome outcome = DictationDeliveryOutcome::saved;

    // What this finalisation measured up to its ending; the ending adds the
    // times and the outcome of its own steps.
    DictationDeliveryMetrics measuredMetrics(base::Date createdAt, double captureWriterFinishTime) const {
        DictationDeliveryMetrics metrics;
        metrics.createdAt = createdAt;
        metrics.modelID = model;
        metrics.audioDuration = engineResult.metrics.audioDuration;
        metrics.modelProcessingTime = engineResult.metrics.processingTime;
        metrics.captureStopTime = captureStopTime;
        metrics.captureStopDispatchTime = captureStopDispatchTime;
        // A time that was never measured is published as 0, so 0 here can mean either "none" or
        // "not known".
        metrics.captureDeviceStopTime = deviceStopTime.value_or(0);
        metrics.captureStreamDrainTime = streamDrainTime.value_or(0);
        metrics.captureWriterFinishTime = captureWriterFinishTime;
        metrics.transcriptionWallTime = transcriptionWallTime;
        metrics.deterministicCleanupTime = presented.deterministicCleanupTime;
        metrics.deterministicRemovedFillers = presented.removedFillers;
        metrics.smartCleanupTime = cleaned.duration;
        metrics.smartCleanupOutcome = cleaned.outcome;
        metrics.smartInsertedTokens = cleaned.validationMetrics.insertedTokens;
        metrics.smartDeletedTokens = cleaned.validationMetrics.deletedTokens;
        metrics.smartRejectionReason = cleaned.rejectionReason;
        return metrics;
    }
};

// Stops the transport, measures the signal, runs the recognition and the clean-up, then hands over
// to deliverTranscript or an earlier ending. The state is owned here and lent by reference to
// steps that are awaited to their end, so it outlives each of them.
base::Async<void> AppStore::finalizeActiveCapture() {
    // Taken before the first wait. The store may be gone when a wait returns, so this is tested
    // before any member is touched again.
    const StoreLifetime life = lifetime();
    if (captureSession_.finalizationStarted) co_return;
    // Set before the first wait, so a second call that arrives while this one is suspended returns
    // at once instead of finalising the same capture twice.
    captureSession_.finalizationStarted = true;
    base::Clock& clock = deps_.sleepClock;
    auto state = std::make_shared<FinalizationState>();
    state->stopInstant = captureSession_.stopRequestedAt.value_or(clock.now());

    // The transport must have stopped before the lines below run: they read the stop times it
    // leaves in the session, and the signal and the samples are read after that.
    auto stop = stopCaptureTransport();
    co_await stop;
    if (life.expired()) co_return;
    const auto stoppedAt = captureSession_.transportStoppedAt.value_or(clock.now());
    // A missing start time falls back to the stop time, which makes both durations equal. With a
    // stop asked for at 10.00 s, begun at 10.02 s and done at 10.15 s, the dispatch time is 0.02 s
    // and the stop time 0.15 s: the second includes the first.
    const auto stopStartedAt = captureSession_.transportStartedAt.value_or(stoppedAt);
    state->captureStopTime = base::durationToSeconds(stoppedAt - state->stopInstant);
    state->captureStopDispatchTime = base::durationToSeconds(stopStartedAt - state->stopInstant);
    state->deviceStopTime = captureSession_.deviceStopTime;
    state->streamDrainTime = captureSession_.streamDrainTime;

    // The lines after this block dereference these optionals, so a session lacking one of them is
    // closed here, with no history entry and no metrics.
    if (!captureSession_.id || !activeModelID() || !activeMode_ || !activeLanguage_ || !captureSession_.recordingURL) {
        auto cancel = cancelActiveStreaming();
        co_await cancel;
        if (life.expired()) co_return;
        hideCapsule();
        resetCaptureState(false);
        co_return;
    }
    // Copied out of the session because a later capture may take it over during a wait; the steps
    // after that must still work with this capture's own values.
    state->captureID = *captureSession_.id;
    state->model = *activeModelID();
    state->mode = *activeMode_;
    state->language = *activeLanguage_;
    state->recordingURL = captureSession_.recordingURL;
    state->aliases = captureSession_.aliases;
    auto measure = measureCapturedSignal();
    state->signal = co_await measure;
    if (life.expired()) co_return;
    // A tap of the shortcut holds too little audio for any recognition: it
    // ends quietly with a hint, and is no failure.
    if (!captureSession_.transportFailure && state->signal && state->signal->duration < kShortestDictationSeconds) {
        // A capture of 0.25 s ends here, one of exactly 0.3 s goes on. A missing signal summary
        // says nothing about the length, so it does not count as a tap, and a transport failure
        // goes to the failure ending instead.
        auto cancel = cancelActiveStreaming();
        co_await cancel;
        if (life.expired()) co_return;
        auto ending = completeNoSpeech(*state, "Hold the shortcut while you speak");
        co_await ending;
        co_return;
    }
    beginWaiting(core::DiagnosticStallCause::transcription);
    state->transcriptionStart = clock.now();
    state->streaming = captureSession_.streamingSessionStarted;

    std::vector<core::SpeechLanguage> languages;
    // Automatic detection is expressed by an empty list, not by an entry of its own.
    if (state->language != core::SpeechLanguage::automatic) languages.push_back(state->language);
    core::StreamingSessionConfiguration configuration(state->model, languages, state->mode, captureSession_.context,
                                                      captureSession_.prompt, {});

    // A transport failure skips the recognition altogether and takes the same ending as an engine
    // that threw.
    std::exception_ptr failure = captureSession_.transportFailure;
    if (!failure) {
        try {
            if (state->streaming) {
                if (auto pipeline = captureSession_.pipeline) {
                    // waitForStreamingDrain is run in a task of its own and awaited before
                    // finishStreaming, so that audio still on its way through the pipeline is not
                    // missing from the result. The task holds its own copy of the pipeline pointer
                    // and does not touch the store.
                    base::Task<void> drain([pipeline] { pipeline->waitForStreamingDrain(); });
                    co_await std::move(drain);
                }
                if (life.expired()) co_return;
                auto finish = deps_.coordinator.finishStreaming();
                state->engineResult = co_await finish;
            } else if (captureSession_.bufferedSamples) {
                // The second road: the whole capture is in memory, so the engine takes the samples
                // and needs no recording file.
                auto transcribe = deps_.coordinator.transcribeSamples(*captureSession_.bufferedSamples, configuration);
                state->engineResult = co_await transcribe;
            } else {
                const auto descriptor = core::VantorilModels::descriptor(state->model);
                std::optional<base::UUID> resumeID;
                // Only a cloud model gets a resume id, and it is the capture's own. The history
                // entry carries the same id, so a later retry from the History page passes the
                // same one again.
                if (descriptor && descriptor->location == core::ModelLocation::cloud) resumeID = state->captureID;
                core::TranscriptionRequest request(*state->recordingURL, state->model, languages, state->mode, resumeID,
                                                   configuration.context, configuration.prompt, {});
                auto transcribe = deps_.coordinator.transcribeFile(std::move(request));
                state->engineResult = co_await transcribe;
            }
        } catch (...) {
            // Only noted here, because C++ does not allow co_await inside a catch block; the
            // failure ending has to be awaited further down.
            failure = std::current_exception();
        }
        // Stands after the try block so that it covers a throw as well as a result: the store can
        // have gone during either.
        if (life.expired()) co_return;
    }
    if (failure) {
        auto handle = finishTranscriptionFailure(failure, *state);
        co_await handle;
        co_return;
    }

    // Measured from before the drain or the request to this point, so it includes waiting that the
    // engine's own processing time may leave out.
    state->transcriptionWallTime = base::durationToSeconds(clock.now() - state->transcriptionStart);
    const auto& metrics = state->engineResult.metrics;
    // Logged before the check of the capture, so a transcript that comes too late for its session
    // is still counted as a success.
    deps_.diagnostics.log(core::diagnostic_events::TranscriptionCompleted::make(
        state->engineResult.modelID, core::DiagnosticOutcome::succeeded, wholeMilliseconds(metrics.audioDuration),
        wholeMilliseconds(metrics.processingTime), wholeMilliseconds(state->transcriptionWallTime), state->streaming,
        std::nullopt));
    // Another capture owns the session now. The transcript is stored apart, and the capsule, the
    // notice and the session are left to the new owner.
    if (captureSession_.id != state->captureID) {
        auto orphan = storeOrphanTranscript(state->engineResult, state->mode, state->language);
        co_await orphan;
        co_return;
    }
    // Must come before recordUse, which takes the aliases matched here. The cleaned text, not the
    // engine's, is what gets delivered later.
    state->presented = presentTranscription(state->engineResult, state->mode, state->aliases);
    if (deps_.vocabularyModel)
        state->vocabularyUsed = deps_.vocabularyModel->recordUse(state->presented.matchedAliases);
    auto clean = cleanDictationIfNeeded(state->presented.transcription, state->mode, state->language);
    state->cleaned = co_await clean;
    if (life.expired()) co_return;
    auto deliver = deliverTranscript(*state);
    co_await deliver;
}

// Logs the failure, then closes the capture if it is still the current one. The durations of audio
// and processing are logged as 0 because there is no result to take them from.
base::Async<void> AppStore::finishTranscriptionFailure(std::exception_ptr error, FinalizationState& state) {
    const StoreLifetime life = lifetime();
    const bool cancelled = base::isCancellation(error);
    deps_.diagnostics.log(core::diagnostic_events::TranscriptionCompleted::make(
        state.model, cancelled ? core::DiagnosticOutcome::cancelled : core::DiagnosticOutcome::failed, 0, 0,
        wholeMilliseconds(base::durationToSeconds(deps_.sleepClock.now() - state.transcriptionStart)), state.streaming,
        core::DiagnosticErrorKind::of(error)));
    // A failure that belongs to an earlier capture ends with the log line; going on would cancel
    // the streaming and end the session of the newer one.
    if (captureSession_.id != state.captureID) co_return;
    auto cancel = cancelActiveStreaming();
    co_await cancel;
    if (life.expired()) co_return;
    // A cancellation the store did not ask for (a preparation shared with a
    // paused download, a replaced prewarm) is a failure the user is told
    // about, and the dictation is kept in history whatever the preference.
    const bool unrequested = cancelled && !base::isCancelled();
    const std::string description =
        unrequested ? std::string("Transcription was interrupted before it finished") : base::describe(error);
    auto end = endFailedCapture(description, true, unrequested);
    co_await end;
}

// Decides what becomes of the recording, builds the history entry and offers the text to the
// target application. A late transcript and a silent capture leave early; the other ways end in
// completeDelivered, which saves the entry.
base::Async<void> AppStore::deliverTranscript(FinalizationState& state) {
    const StoreLifetime life = lifetime();
    base::Clock& clock = deps_.sleepClock;
    // Asked again because the clean-up was a wait of its own. The cleaned transcription is stored
    // this time, as that work is already done.
    if (captureSession_.id != state.captureID) {
        auto orphan = storeOrphanTranscript(state.cleaned.transcription, state.mode, state.language);
        co_await orphan;
        co_return;
    }
    state.keepRecording = captureSession_.keepRecording;
    // Without a summary the signal counts as unusable, so an empty transcript with nothing
    // measured is treated as silence.
    state.usableSignal = state.signal && state.signal->hasUsableSignal();
    state.text = state.cleaned.transcription.text;
    // Text of nothing but white space counts as empty here, while state.text itself keeps its
    // spaces.
    state.transcriptEmpty = base::text::trimmed(state.text).empty();
    // Three cases follow. Text with no wish to keep the recording writes no file (roadA); no text,
    // no wish and no usable signal is plain silence (roadD); everything else saves the recording.
    // So an empty transcript over audible speech keeps its audio even when the preference is off.
    const bool roadA = !state.transcriptEmpty && !state.keepRecording;
    const bool roadD = state.transcriptEmpty && !state.keepRecording && !state.usableSignal;
    if (roadD) {
        auto ending = completeNoSpeech(state, "No speech detected");
        co_await ending;
        co_return;
    }

    std::optional<std::string> recordingPath;
    bool persisted = false;
    const double sessionWriterTime = captureSession_.writerFinishTime.value_or(0);
    if (roadA) {
        state.writerFinishTime = sessionWriterTime;
    } else {
        state.audioSavedWithoutTranscript = state.transcriptEmpty && state.usableSignal;
        double spent = 0;
        try {
            // A recording that cannot be saved does not stop the delivery: the text still goes
            // out, and the entry merely has no recordingPath.
            auto persist = finalizeBufferedRecording(true);
            spent = co_await persist;
            persisted = true;
        } catch (...) {
            persisted = false;
        }
        if (life.expired()) co_return;
        if (persisted) {
            // The session's own writer time and the time spent just now are added: 0.10 s and 0.04
            // s give 0.14 s.
            state.writerFinishTime = spent + sessionWriterTime;
            recordingPath = state.recordingURL->string();
        } else {
            // The entry will not point to this file, so nothing would lead back to it if it stayed
            // on disk.
            removeRecordingFile();
            state.writerFinishTime = sessionWriterTime;
        }
    }
    // A review needs the saved file, so one is never pending without recordingPath. The length
    // limit is inclusive: 60 s qualifies, 59.9 s does not.
    state.reviewPending = recordingPath && state.mode == core::TranscriptionMode::meeting &&
                          preferences().reviewLongMeetings() &&
                          state.engineResult.modelID == core::VantorilModels::parakeetTDTSpanishBatch &&
                          state.engineResult.metrics.audioDuration >= 60;

    const auto& transcription = state.cleaned.transcription;
    HistoryEntry& entry = state.entry;
    entry.id = state.captureID;
    entry.createdAt = now();
    entry.takeTranscript(transcription);
    entry.text = state.text;
    // The engine's raw text is kept only for an entry awaiting review, next to the cleaned text.
    if (state.reviewPending) entry.originalRawText = state.engineResult.rawText;
    entry.mode = state.mode;
    entry.languages = {state.language};
    if (captureSession_.context) {
        entry.applicationName = captureSession_.context->applicationName;
        entry.bundleIdentifier = captureSession_.context->bundleIdentifier;
    }
    entry.recordingPath = recordingPath;
    if (state.reviewPending) {
        MeetingQualityReport report;
        report.state = MeetingQualityReviewState::pending;
        entry.meetingQualityReport = report;
    }

    setLastTranscript(state.text);
    if (!state.transcriptEmpty && !preferences().onboardingComplete()) {
        preferences().setOnboardingPracticeComplete(true);
    }
    captureSession_.partialLineClosed = true;
    setPartialTranscript("");
    // Provisional: an entry without text keeps this value, while the insertion callback below may
    // replace it with a later one.
    state.deliveryTime = base::durationToSeconds(clock.now() - state.stopInstant);

    // With no text there is nothing to insert. The notice tells whether a recording was kept and,
    // if so, whether it held usable sound; the entry is saved either way.
    if (state.transcriptEmpty) {
        if (!persisted) {
            setNotice("No speech detected");
        } else {
            setNotice(state.usableSignal ? "Audio saved; transcription unavailable"
                                         : "Recording saved; no speech detected");
        }
        deps_.diagnostics.log(core::diagnostic_events::InsertionCompleted{
            core::DiagnosticInsertionOutcome::saved, core::DiagnosticInsertionSkipReason::emptyTranscript});
        state.outcome = DictationDeliveryOutcome::saved;
        auto ending = completeDelivered(state);
        co_await ending;
        co_return;
    }

    std::optional<DictationCopyReason> reason;
    // After a stall the user may have moved to another application, so the one in front is
    // compared with the target. If it cannot be determined it counts as changed, and the text is
    // not sent to a guess.
    if (captureStall() && captureSession_.insertionTarget) {
        std::optional<ExternalApplicationIdentity> external;
        if (deps_.contextService) external = deps_.contextService->currentExternalApplication();
        if (!external || external->bundleIdentifier != *captureSession_.insertionTarget) {
            reason = DictationCopyReason::frontmostChanged;
        }
    }
    // Assigned after the check above on purpose: meeting mode or insertion turned off replaces
    // frontmostChanged, so the notice names the lasting cause.
    if (state.mode == core::TranscriptionMode::meeting) {
        reason = DictationCopyReason::meetingMode;
    } else if (!captureSession_.shouldInsert) {
        reason = captureSession_.insertionTurnedOffByRule ? DictationCopyReason::ruleInsertionOff
                                                          : DictationCopyReason::insertionOff;
    }
    std::optional<InsertionTarget> target;
    // Any reason leaves the target empty. insert is still called, but without an application to
    // aim at.
    if (!reason && captureSession_.insertionTarget) {
        target = InsertionTarget{*captureSession_.insertionTarget, captureSession_.insertionTargetWindow};
    }
    // Copied before the insertion, because the session may hold another capture's context once
    // that wait returns.
    const std::optional<core::AppContext> context = captureSession_.context;
    const auto insertionStart = clock.now();
    auto insertionOutcome = DictationInserting::Outcome::noTarget;
    if (DictationInserting* insertion = deps_.insertion) {
        // The cell outlives a callback that might come late.
        auto cell = std::make_shared<double>(state.deliveryTime);
        // The callback captures this copy and the shared cell rather than the state, which it may
        // outlive.
        const auto stopInstant = state.stopInstant;
        auto insert = insertion->insert(state.text, target, [cell, &clock, stopInstant] {
            *cell = base::durationToSeconds(clock.now() - stopInstant);
        });
        insertionOutcome = co_await insert;
        if (life.expired()) co_return;
        // If the callback has not run, the cell still holds the provisional time it was created
        // with.
        state.deliveryTime = *cell;
    }
    state.insertionCallTime = base::durationToSeconds(clock.now() - insertionStart);
    std::optional<std::string> applicationName;
    if (context) applicationName = context->applicationName;
    if (insertionOutcome == DictationInserting::Outcome::pasted) {
        // Edits are observed only after a real paste, with the preference on and a known bundle
        // identifier; otherwise there is no application to tie them to.
        if (preferences().learnFromEdits() && context && context->bundleIdentifier && deps_.observeInsertionEdits) {
            deps_.observeInsertionEdits(state.text, *context->bundleIdentifier, applicationName);
        }
        setNotice("Inserted in " + (applicationName ? *applicationName : std::string("the active app")));
        deps_.diagnostics.log(
            core::diagnostic_events::InsertionCompleted{core::DiagnosticInsertionOutcome::inserted, std::nullopt});
        state.outcome = DictationDeliveryOutcome::inserted;
    } else {
        // A reason found before the call wins over the inserter's answer, and pasteFailed stands
        // in when neither gives one. With insertion off and a noTarget outcome the notice is about
        // insertionOff.
        const auto effective = reason.value_or(copyReason(insertionOutcome).value_or(DictationCopyReason::pasteFailed));
        setNotice(app::notice(effective, applicationName));
        deps_.diagnostics.log(core::diagnostic_events::InsertionCompleted{core::DiagnosticInsertionOutcome::copied,
                                                                          diagnosticReason(effective)});
        state.outcome = DictationDeliveryOutcome::copied;
    }
    auto ending = completeDelivered(state);
    co_await ending;
}

void AppStore::reportHistorySaveFailure(const std::exception_ptr& failure) {
    // A lasting warning, never a line in the passing notice: the dictation
    // was delivered, its history entry was not saved.
    if (deps_.historyModel) warnNotSaved(DataFile::history, deps_.historyModel->fileURL(), failure);
    deps_.diagnostics.log(historySaveFailedEvent());
}

// Closes a capture that has an entry, in a fixed order: unwanted recording, history, session and
// capsule, metrics, vocabulary, review. deliverTranscript has set the outcome and the delivery
// time before this runs.
base::Async<void> AppStore::completeDelivered(FinalizationState& state) {
    const StoreLifetime life = lifetime();
    base::Clock& clock = deps_.sleepClock;
    // A recording the user does not keep goes before the entry is saved: a
    // process ended between the two never leaves it on disk beside an entry.
    if (!state.keepRecording && !state.audioSavedWithoutTranscript) {
        double spent = 0;
        try {
            // An error while closing is ignored, because the file is removed right after and its
            // contents no longer matter.
            auto close = finalizeBufferedRecording(false);
            spent = co_await close;
        } catch (...) {}
        if (life.expired()) co_return;
        state.writerFinishTime += spent;
        if (state.recordingURL && deps_.recordingFiles) {
            try {
                deps_.recordingFiles->removeManagedRecording(state.recordingURL->string());
            } catch (...) {}
        }
    }
    const auto historyStart = clock.now();
    std::exception_ptr saveFailure;
    try {
        saveHistoryEntry(state.entry);
    } catch (...) {
        // Held rather than thrown on: the session still has to be reset and the capsule hidden, or
        // the store would stay in the middle of a capture.
        saveFailure = std::current_exception();
    }
    const bool saveFailed = saveFailure != nullptr;
    const double historyTime = base::durationToSeconds(clock.now() - historyStart);
    if (saveFailed) reportHistorySaveFailure(saveFailure);
    transcriptionLog().info("Transcription finished: {:.2f}s audio", state.engineResult.metrics.audioDuration);
    // Placed after the save, so that an overtaken capture keeps its entry, and before the reset,
    // which would otherwise wipe the newer capture's session. Such a capture publishes no metrics.
    if (captureSession_.id != state.captureID) co_return;
    resolveStallIfNeeded();
    // From here on the values of this capture come from the state alone, as the session has been
    // reset.
    resetCaptureState(true);
    hideCapsule();
    if (!state.transcriptEmpty) flashMenuBarCompletion();

    DictationDeliveryMetrics metrics = state.measuredMetrics(now(), state.writerFinishTime);
    metrics.historyPersistenceTime = historyTime;
    metrics.insertionCallTime = state.insertionCallTime;
    metrics.releaseToDeliveryTime = state.deliveryTime;
    // Taken after the reset, so it also covers the insertion and the history save, which the
    // delivery time leaves out.
    metrics.releaseToIdleTime = base::durationToSeconds(clock.now() - state.stopInstant);
    metrics.transcriptWasEmpty = state.transcriptEmpty;
    metrics.hadUsableSignal = state.usableSignal;
    metrics.outcome = state.outcome;
    publishDictationMetrics(metrics);

    if (state.vocabularyUsed && deps_.vocabularyModel) {
        // Saved only after the metrics are out, so that this write does not lengthen the measured
        // times.
        VocabularyModel::SaveTask save = deps_.vocabularyModel->persist();
        co_await *save;
        if (life.expired()) co_return;
    }
    // A review works on a stored entry, so one is scheduled only when the save succeeded.
    // Otherwise a review already pending gets its turn again.
    if (!saveFailed && state.reviewPending) {
        scheduleMeetingQualityReview(state.entry, state.engineResult, *state.recordingURL, state.aliases);
    } else {
        resumePendingMeetingReview();
    }
}

// Reads the samples in memory when there are any, else asks the pipeline's writer. An empty result
// means "not measured", not silence.
base::Async<std::optional<capture::AudioSignalSummary>> AppStore::measureCapturedSignal() {
    if (captureSession_.bufferedSamples) {
        capture::AudioSignalAccumulator accumulator;
        accumulator.append(*captureSession_.bufferedSamples);
        co_return accumulator.summary(16000);
    }
    auto pipeline = captureSession_.pipeline;
    if (!pipeline || !pipeline->writer()) co_return std::nullopt;
    auto writer = pipeline->writer();
    // The summary is read in a separate task that holds the writer itself, so it does not depend
    // on the store while it runs.
    base::Task<capture::AudioSignalSummary> read([writer] { return writer->signalSummary(); });
    co_return co_await std::move(read);
}

// The ending without a history entry, used for a tap of the shortcut and for a silent capture. It
// drops the recording, shows the given notice and still publishes metrics.
base::Async<void> AppStore::completeNoSpeech(FinalizationState& state, std::string notice) {
    const StoreLifetime life = lifetime();
    base::Clock& clock = deps_.sleepClock;
    double spent = 0;
    try {
        auto close = finalizeBufferedRecording(false);
        spent = co_await close;
    } catch (...) {}
    if (life.expired()) co_return;
    const double writerTime = spent + captureSession_.writerFinishTime.value_or(0);
    // Comes after the recording has been closed, and runs even if closing failed.
    removeRecordingFile();
    setNotice(std::move(notice));
    deps_.diagnostics.log(core::diagnostic_events::InsertionCompleted{
        core::DiagnosticInsertionOutcome::skipped, core::DiagnosticInsertionSkipReason::emptyTranscript});
    resolveStallIfNeeded();
    resetCaptureState(true);
    hideCapsule();

    DictationDeliveryMetrics metrics = state.measuredMetrics(now(), writerTime);
    metrics.historyPersistenceTime = 0;
    metrics.releaseToDeliveryTime = base::durationToSeconds(clock.now() - state.stopInstant);
    // Nothing was delivered, so delivery and idle are the same moment.
    metrics.releaseToIdleTime = metrics.releaseToDeliveryTime;
    metrics.transcriptWasEmpty = true;
    metrics.hadUsableSignal = false;
    metrics.outcome = DictationDeliveryOutcome::noSpeech;
    publishDictationMetrics(metrics);

    // Still false after a tap, which ends before any alias is matched; a silent capture may have
    // recorded uses that need saving.
    if (state.vocabularyUsed && deps_.vocabularyModel) {
        VocabularyModel::SaveTask save = deps_.vocabularyModel->persist();
        co_await *save;
    }
}

}  // namespace vantoril::app
