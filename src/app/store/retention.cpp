// What becomes of a capture that ends without delivered text: the return
// to idle, the recording kept in history when recordings are kept, the
// completion of a buffered capture's recording file, a transcript that
// arrives after its capture was given up, and the second review of a long
// meeting.

#include <algorithm>
#include <utility>

#include "app/store/app_store.h"
#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "base/text/character_set.h"
#include "core/diagnostics/diagnostic_identifiers.h"
#include "core/engines/speech_engine_error.h"
#include "core/second_opinion/language_drift_fallback.h"

namespace vantoril::app {

// Returns the store to idle and drops the session, so anything still needed from captureSession_,
// activeMode_ or activeLanguage_ must be read before the call. The failure paths pass
// keepingNotice true, which leaves the notice as it is.
void AppStore::resetCaptureState(bool keepingNotice) {
    if (!playbackResume_ && deps_.playbackSuppression) deps_.playbackSuppression->endImmediately();
    setRecordingPhase(RecordingPhase::idle());
    if (const auto& task = stallWatchdogTask_.get()) task->cancel();
    stallWatchdogTask_.assign(nullptr, observation_);
    setCaptureStall(std::nullopt);
    captureWaitingOn_.assign(std::nullopt, observation_);
    setActiveModelID(std::nullopt);
    activeMode_.reset();
    activeLanguage_.reset();
    activeCaptureSource_.reset();
    replaceCaptureSession(CaptureSession{});
    stopRequested_.assign(false, observation_);
    // The partial line shows a capture in progress only.
    setPartialTranscript("");
    if (!keepingNotice) setNotice(std::nullopt);
}

base::Async<RecordingRetentionOutcome> AppStore::retainRecordingAfterFailure() { return retainRecording(false); }

// Ends a failed capture in a fixed order: settle the audio, reset, then report. The reset comes
// before fail because it puts the phase back to idle and would otherwise follow the failure. With
// keepsAudio false the recording file is removed without any attempt to finish it.
base::Async<void> AppStore::endFailedCapture(std::string notice, bool keepsAudio, bool evenWhenNotKept) {
    const StoreLifetime life = lifetime();
    if (keepsAudio) {
        auto retain = retainRecording(evenWhenNotKept);
        const auto outcome = co_await retain;
        // The store may be gone after a wait. The life token is a local of the coroutine, so it
        // can be asked before any member is touched.
        if (life.expired()) co_return;
        // Both other outcomes mean the file was completed, so it must not be removed here, even
        // when its history entry could not be saved.
        if (outcome != RecordingRetentionOutcome::discarded) {
            resetCaptureState(true);
            showCapsuleFailure();
            fail(stalledCaptureNotice(outcome, notice));
            co_return;
        }
        // The writer is finished before its file is removed. An error is ignored because the audio
        // is being thrown away anyway.
        try {
            auto close = finalizeBufferedRecording(false);
            co_await close;
        } catch (...) {}
        if (life.expired()) co_return;
    }
    removeRecordingFile();
    resetCaptureState(true);
    showCapsuleFailure();
    fail(notice);
}

// Completes the recording file and adds a history entry without text that points at it. The result
// is discarded when recordings are not kept (unless evenWhenNotKept), when the id, model, mode,
// language or file is missing, or when the file cannot be completed. It is preservedHistoryFailed
// when the file is complete but the entry was not saved. The session is not reset here; that is
// left to the caller.
base::Async<RecordingRetentionOutcome> AppStore::retainRecording(bool evenWhenNotKept) {
    const StoreLifetime life = lifetime();
    if (!captureSession_.keepRecording && !evenWhenNotKept) co_return RecordingRetentionOutcome::discarded;
    if (!captureSession_.id || !activeModelID() || !activeMode_ || !activeLanguage_ || !captureSession_.recordingURL) {
        co_return RecordingRetentionOutcome::discarded;
    }
    // Read before the wait: the session may change meanwhile.
    HistoryEntry entry;
    entry.id = *captureSession_.id;
    entry.modelID = *activeModelID();
    entry.mode = *activeMode_;
    entry.languages = {*activeLanguage_};
    if (captureSession_.context) {
        entry.applicationName = captureSession_.context->applicationName;
        entry.bundleIdentifier = captureSession_.context->bundleIdentifier;
    }
    entry.recordingPath = captureSession_.recordingURL->string();
    try {
        auto persist = finalizeBufferedRecording(true);
        co_await persist;
    } catch (...) {
        co_return RecordingRetentionOutcome::discarded;
    }
    if (life.expired()) co_return RecordingRetentionOutcome::discarded;
    // Taken after the wait, so the entry carries the time the recording was completed, not the
    // time the capture began.
    entry.createdAt = now();
    try {
        saveHistoryEntry(std::move(entry));
    } catch (...) {
        reportHistorySaveFailure(std::current_exception());
        co_return RecordingRetentionOutcome::preservedHistoryFailed;
    }
    co_return RecordingRetentionOutcome::savedToHistory;
}

// Finishes the writer of a buffered capture and gives the seconds that took, or 0.0 when the
// capture is not buffered or was already finalized. With persistSamples it demands audio and
// throws when there is none; without it the writer is merely closed. A throw leaves
// bufferedRecordingFinalized unset, so a caller whose retention failed can call again with false
// to close the file.
base::Async<double> AppStore::finalizeBufferedRecording(bool persistSamples) {
    // Audio held only in memory has no file to keep.
    if (persistSamples && captureSession_.recordingFileFailure)
        std::rethrow_exception(captureSession_.recordingFileFailure);
    if (!captureSession_.usesBufferedBatchCapture || captureSession_.bufferedRecordingFinalized) co_return 0.0;
    base::Clock& clock = deps_.sleepClock;
    const auto started = clock.now();
    // Remembered so that, after the wait, the finish time and the finalized mark go to the session
    // they belong to and not to one that replaced it.
    const std::optional<base::UUID> id = captureSession_.id;
    std::shared_ptr<capture::AudioFileWriter> writer;
    if (captureSession_.pipeline) writer = captureSession_.pipeline->writer();
    std::optional<std::vector<float>> samples;
    if (persistSamples) samples = captureSession_.bufferedSamples;
    // An absent sample buffer is acceptable while there is a writer, since the stream may have
    // filled the file itself.
    if (persistSamples && !samples && !writer) {
        throw core::SpeechEngineError::invalidAudio("Buffered capture did not return audio");
    }
    if (writer) {
        // The stream usually wrote the audio while it was recorded; the
        // retained copy is written only when the file holds nothing.
        base::Task<bool> finish([writer, persistSamples, samples = std::move(samples)] {
            // With 48000 samples already in the file the buffer is left alone, since appending it
            // would store the audio twice. With 0 in the file the buffer is appended. If the count
            // is still 0 after that, as with an empty buffer, the next check throws.
            if (samples && writer->sampleCount() == 0) writer->append(*samples);
            if (persistSamples && writer->sampleCount() == 0) {
                throw core::SpeechEngineError::invalidAudio("Buffered capture did not return audio");
            }
            return writer->finish();
        });
        const bool complete = co_await std::move(finish);
        if (persistSamples && !complete) {
            throw core::SpeechEngineError::invalidAudio("The recording could not be completed");
        }
    }
    const double elapsed = base::durationToSeconds(clock.now() - started);
    if (captureSession_.id == id) {
        captureSession_.bufferedRecordingFinalized = true;
        // Adds to any time already recorded: 1.5 seconds plus 0.25 gives 1.75, and an unset value
        // counts as 0.
        captureSession_.writerFinishTime = captureSession_.writerFinishTime.value_or(0) + elapsed;
    }
    co_return elapsed;
}

// Stores a transcript whose capture is no longer there to receive it. Everything comes from the
// arguments and the clock, not from captureSession_, which may already belong to another capture;
// hence the new random id and the absence of a recording path. Text that is blank after trimming
// leaves no trace.
base::Async<void> AppStore::storeOrphanTranscript(core::TranscriptionResult result, core::TranscriptionMode mode,
                                                  core::SpeechLanguage language) {
    if (base::text::trimmed(result.text).empty()) co_return;
    HistoryEntry entry;
    entry.id = base::UUID::random();
    entry.createdAt = now();
    entry.text = result.text;
    entry.rawText = result.rawText;
    entry.modelID = result.modelID;
    entry.mode = mode;
    entry.languages = {language};
    entry.detectedLanguages = result.detectedLanguages;
    entry.segments = result.segments;
    entry.words = result.words;
    entry.audioDuration = result.metrics.audioDuration;
    entry.processingTime = result.metrics.processingTime;
    entry.modelConfidence = result.metrics.modelConfidence;
    bool saved = true;
    try {
        saveHistoryEntry(std::move(entry));
    } catch (...) {
        saved = false;
    }
    // The last transcript and the notice change only once the entry is in history, so the notice
    // does not promise a text that cannot be found there.
    if (saved) {
        setLastTranscript(result.text);
        setNotice("A late transcript was saved to History");
    }
    deps_.diagnostics.log(core::diagnostic_events::InsertionCompleted{core::DiagnosticInsertionOutcome::saved,
                                                                      core::DiagnosticInsertionSkipReason::stalled});
}

// Gives up the capture named by sessionID: streaming is cancelled, the transport stopped, and then
// the audio is kept or removed. A call for a session that is no longer current does nothing. The
// id is compared again after each of the first three waits, because a new capture may have started
// meanwhile and must not be stopped or reset in its place.
base::Async<RecordingRetentionOutcome> AppStore::abandonCaptureAudio(std::optional<base::UUID> sessionID) {
    const StoreLifetime life = lifetime();
    if (captureSession_.id != sessionID) co_return RecordingRetentionOutcome::discarded;
    auto cancel = cancelActiveStreaming();
    co_await cancel;
    if (life.expired() || captureSession_.id != sessionID) co_return RecordingRetentionOutcome::discarded;
    auto stop = stopCaptureTransport();
    co_await stop;
    if (life.expired() || captureSession_.id != sessionID) co_return RecordingRetentionOutcome::discarded;
    auto retain = retainRecordingAfterFailure();
    const auto outcome = co_await retain;
    if (life.expired() || captureSession_.id != sessionID) co_return outcome;
    // The file is closed and removed only when nothing was kept; otherwise history, or the user,
    // may still need it.
    if (outcome == RecordingRetentionOutcome::discarded) {
        try {
            auto close = finalizeBufferedRecording(false);
            co_await close;
        } catch (...) {}
        if (life.expired()) co_return outcome;
        removeRecordingFile();
    }
    resetCaptureState(true);
    hideCapsule();
    co_return outcome;
}

// The words and the recording are both required: an entry whose report is still under way but
// which lacks either does not count as pending.
bool AppStore::isPendingMeetingReview(const HistoryEntry& entry) {
    return entry.mode == core::TranscriptionMode::meeting && entry.meetingQualityReport &&
           entry.meetingQualityReport->isUnderWay() && !entry.words.empty() && entry.recordingPath.has_value();
}

void AppStore::scheduleMeetingQualityReview(HistoryEntry entry, core::TranscriptionResult primary,
                                            std::filesystem::path audioURL,
                                            std::vector<core::TranscriptAlias> aliases) {
    // One review runs at a time. A request made while another runs, with the preference off or
    // without a review service, is dropped without a notice.
    if (meetingQualityTask() || !preferences().reviewLongMeetings() || !deps_.reviewMeetingQuality) return;
    // The entry is named before the task starts: a review that ends at once
    // finds itself still the current one.
    const base::UUID id = entry.id;
    setMeetingQualityReview(nullptr, id);
    auto task = startTask(runMeetingQualityReview(lifetime(), std::move(entry), std::move(primary), std::move(audioURL),
                                                  std::move(aliases)));
    // If the review ended inside startTask, it has already cleared the current id. Storing its
    // finished task then would make the check at the top refuse later reviews.
    if (meetingQualityEntryID() == id) setMeetingQualityReview(std::move(task), id);
}

// Reviews one meeting, writes the result over the pending entry, then frees the slot and looks for
// the next one. The arguments are taken by value because the coroutine outlives the call that
// started it.
base::Async<void> AppStore::runMeetingQualityReview(StoreLifetime life, HistoryEntry entry,
                                                    core::TranscriptionResult primary, std::filesystem::path audioURL,
                                                    std::vector<core::TranscriptAlias> aliases) {
    if (life.expired()) co_return;
    auto review = deps_.reviewMeetingQuality(entry.id, audioURL, primary, entry.languages);
    core::MeetingQualityPassOutcome outcome;
    try {
        outcome = co_await review;
    } catch (...) {
        // The service reports its failures in the report; a cancelled wait
        // leaves the entry pending for a later resume.
        outcome.result = primary;
        outcome.report.state = MeetingQualityReviewState::cancelled;
    }
    if (life.expired()) co_return;
    const bool cancelled = base::isCancelled();
    const auto& report = outcome.report;
    // Seconds become whole milliseconds, so 2.5 is logged as 2500, and negative values are logged
    // as 0.
    deps_.diagnostics.log(core::diagnostic_events::TranscriptionMeetingReview::make(
        primary.modelID, core::LanguageDriftFallback::fallbackModel(entry.languages), report.state, report.skipReason,
        std::max<std::int64_t>(0, report.unitCount), std::max<std::int64_t>(0, report.reviewedUnitCount),
        std::max<std::int64_t>(0, static_cast<std::int64_t>(report.processingTime * 1000))));
    // The write is skipped only when the report says cancelled and this task was cancelled too. If
    // the service threw although the task was not cancelled, the primary result is written with
    // the cancelled state.
    if (report.state != MeetingQualityReviewState::cancelled || !cancelled) {
        auto presented = presentTranscription(outcome.result, entry.mode, aliases);
        auto updated = entry.applyingMeetingReview(presented.transcription, report, primary.rawText);
        if (deps_.historyModel) {
            try {
                deps_.historyModel->replacePendingMeetingReview(std::move(updated), entry.originalRawText,
                                                                historyLimit());
            } catch (...) {
                // The entry stays as it was.
            }
        }
    }
    // Another id here means a different review holds the slot, which must not be cleared from
    // under it.
    if (meetingQualityEntryID() != entry.id) co_return;
    setMeetingQualityReview(nullptr, std::nullopt);
    // A cancelled or deferred review does not go on to the next pending entry, which would
    // otherwise begin at once. After a normal end the selected model is prewarmed first, and the
    // resume follows.
    if (cancelled || outcome.deferred) co_return;
    auto prewarm = prewarmSelectedModelIfInstalled();
    co_await prewarm;
    if (life.expired()) co_return;
    resumePendingMeetingReview();
}

}  // namespace vantoril::app
