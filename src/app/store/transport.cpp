// The capture's transport stop, the stream task that feeds the pipeline,
// what ends its stream (a failed write of the recording file, an input that
// went away, a failure) and the ending of a capture whose pipeline failed.

#include <set>
#include <stop_token>
#include <utility>

#include "app/store/app_store.h"
#include "app/store/store_logs.h"
#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "base/error/error.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "capture/errors/capture_error.h"
#include "capture/errors/capture_log.h"
#include "capture/recording/recordings_folder_error.h"
#include "core/engines/speech_engine_error.h"
#include "core/vocabulary/vocabulary_rules.h"

namespace vantoril::app {

namespace {

constexpr int kKeywordLimit = 100;

double secondsSince(base::Clock& clock, base::Clock::Instant mark) {
    return base::durationToSeconds(clock.now() - mark);
}

}  // namespace

void AppStore::replaceCaptureSession(CaptureSession session) {
    for (const auto& task : {captureSession_.cloudBudgetTask, captureSession_.bufferedBatchBudgetTask}) {
        if (task) task->cancel();
    }
    captureSession_ = std::move(session);
}

bool AppStore::isCurrentCapture(const base::UUID& id) const {
    return captureSession_.id == id && !captureSession_.cancellationRequested;
}

base::Async<void> AppStore::stopCaptureTransport() {
    const StoreLifetime life = lifetime();
    if (captureSession_.transportStoppedAt) co_return;
    base::Clock& clock = deps_.sleepClock;
    // Every await may let another capture begin: only the capture this stop
    // began for gets its results.
    const std::optional<base::UUID> id = captureSession_.id;
    auto stillSame = [&] { return !life.expired() && captureSession_.id == id; };
    if (!captureSession_.transportStartedAt) captureSession_.transportStartedAt = clock.now();

    const auto deviceMark = clock.now();
    std::optional<std::vector<float>> samples;
    std::exception_ptr stopFailure;
    if (deps_.captureStop) {
        try {
            auto stop = deps_.captureStop();
            samples = co_await stop;
        } catch (...) {
            stopFailure = std::current_exception();
        }
    }
    if (!stillSame()) co_return;
    if (stopFailure && !captureSession_.transportFailure) captureSession_.transportFailure = stopFailure;
    if (deps_.lastLaneActivity) {
        // The event itself raises negative counts to zero.
        if (const auto lanes = deps_.lastLaneActivity()) {
            deps_.diagnostics.log(core::diagnostic_events::CaptureLaneActivity::make(
                lanes->microphoneTotalMs, lanes->microphoneActiveMs, lanes->systemTotalMs, lanes->systemActiveMs,
                lanes->deviceRebuildCount, lanes->laneArchiveDroppedChunkCount));
        }
    }
    // The capture service has deleted a lane archive it could not finish:
    // the user learns that the separate tracks are missing.
    if (deps_.lastLaneArchiveFailure && deps_.lastLaneArchiveFailure()) setNotice(kLaneArchiveLostNotice);
    if (!captureSession_.deviceStopTime) captureSession_.deviceStopTime = secondsSince(clock, deviceMark);

    // Paused or lowered media comes back while the capture is finalised.
    if (PlaybackSuppressing* suppression = deps_.playbackSuppression) {
        playbackResume_ = startTask(runDetached([suppression] { return suppression->end(); }));
    }

    const auto drainMark = clock.now();
    // A buffered capture's stream also writes its recording as it arrives:
    // it ends before the retained samples are looked at. The end of the
    // writing thread is that point, and no turn of the executor is waited
    // for here. What ended the stream is taken here too, as the task that
    // watches it does: whichever comes first tells it.
    if (auto feed = captureSession_.streamFeed) {
        std::exception_ptr feedFailure;
        try {
            co_await *feed;
        } catch (...) {
            feedFailure = std::current_exception();
        }
        if (!stillSame()) co_return;
        takeStreamEnd(feedFailure);
    }
    if (!captureSession_.streamDrainTime) captureSession_.streamDrainTime = secondsSince(clock, drainMark);
    captureSession_.streamTask.reset();
    captureSession_.streamFeed.reset();

    const auto writerMark = clock.now();
    if (captureSession_.usesBufferedBatchCapture) {
        captureSession_.bufferedSamples = std::move(samples);
        if (!captureSession_.bufferedSamples && !captureSession_.transportFailure) {
            captureSession_.transportFailure =
                std::make_exception_ptr(core::SpeechEngineError::invalidAudio("Buffered capture did not return audio"));
        }
    } else {
        if (auto pipeline = captureSession_.pipeline) {
            base::Task<bool> finish([pipeline] { return !pipeline->writer() || pipeline->writer()->finish(); });
            const bool complete = co_await std::move(finish);
            if (!stillSame()) co_return;
            // A header that could not be completed leaves no usable recording.
            if (!complete && !captureSession_.transportFailure) {
                captureSession_.transportFailure = std::make_exception_ptr(
                    core::SpeechEngineError::invalidAudio("The recording could not be completed"));
            }
        }
        if (!captureSession_.writerFinishTime) captureSession_.writerFinishTime = secondsSince(clock, writerMark);
    }
    if (captureSession_.stopRequestedAt && !captureSession_.transportStoppedAt) {
        captureSession_.transportStoppedAt = clock.now();
    }
}

void AppStore::startStreamTask(capture::CapturedSampleStream stream,
                               std::shared_ptr<capture::CaptureSamplePipeline> pipeline, base::UUID captureID) {
    // Reading and writing block: a thread of their own, which the stream's
    // end or the watching task's cancellation stops.
    auto feed = std::make_shared<base::Task<void>>(base::Task<void>::detached([stream, pipeline] {
        while (auto chunk = stream.next()) {
            base::checkCancellation();
            if (pipeline) pipeline->append(std::move(*chunk));
        }
        base::checkCancellation();
    }));
    captureSession_.streamFeed = feed;
    captureSession_.streamTask = startTask(runStream(lifetime(), std::move(feed), captureID));
}

base::Async<void> AppStore::runStream(StoreLifetime life, std::shared_ptr<base::Task<void>> feed,
                                      base::UUID captureID) {
    const std::stop_callback cancelFeed(base::currentStopToken(), [feed] { feed->cancel(); });
    std::exception_ptr failure;
    try {
        co_await *feed;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || base::isCancellation(failure) || life.expired() || !isCurrentCapture(captureID)) co_return;
    if (capture::isLostInput(failure)) {
        tellInputLost(failure, captureID);
        // The capture ends as if stopped when its input went: what was heard
        // is transcribed and delivered. A stop or an ending already under
        // way does that on its own.
        if (!captureSession_.stopRequestedAt && !captureSession_.transportStartedAt) startTask(stopCapture());
        co_return;
    }
    startTask(capturePipelineFailed(failure, captureID));
}

void AppStore::takeStreamEnd(std::exception_ptr feedFailure) {
    if (!captureSession_.id) return;
    const base::UUID id = *captureSession_.id;
    if (auto pipeline = captureSession_.pipeline; pipeline && pipeline->goesOnWithoutFile()) {
        if (auto writeFailure = pipeline->writeFailure()) recordingWriteFailed(id, writeFailure);
    }
    if (!feedFailure || base::isCancellation(feedFailure)) return;
    if (capture::isLostInput(feedFailure)) {
        tellInputLost(feedFailure, id);
        return;
    }
    // The stream failed while the capture was being ended: the ending
    // carries the failure (the stream's watcher leaves it to the stop).
    if (!captureSession_.transportFailure) captureSession_.transportFailure = captureFailureOf(feedFailure);
}

std::exception_ptr AppStore::captureFailureOf(std::exception_ptr error) {
    auto pipeline = captureSession_.pipeline;
    if (!pipeline || pipeline->goesOnWithoutFile() || !deps_.recordingFiles) return error;
    // The file alone held the audio: its failed write is what ended the capture.
    auto writeFailure = pipeline->writeFailure();
    if (!writeFailure) return error;
    return std::make_exception_ptr(capture::RecordingsFolderError(deps_.recordingFiles->directory(), writeFailure));
}

void AppStore::recordingWriteFailed(const base::UUID& captureID, std::exception_ptr error) {
    if (captureSession_.id != captureID || captureSession_.recordingFileFailure || !deps_.recordingFiles) return;
    const capture::RecordingsFolderError refused(deps_.recordingFiles->directory(), error);
    captureSession_.recordingFileFailure = std::make_exception_ptr(refused);
    captureLog().error("The recording file could not be written; the capture goes on from memory: {}",
                       capture::describeForLog(captureSession_.recordingFileFailure));
    warnRecordingNotKept(refused);
}

void AppStore::tellInputLost(const std::exception_ptr& lost, const base::UUID& captureID) {
    if (!isCurrentCapture(captureID) || captureSession_.inputLossTold) return;
    captureSession_.inputLossTold = true;
    deps_.diagnostics.log(core::diagnostic_events::ErrorEvent::fromError(core::DiagnosticErrorDomain::capture, lost,
                                                                         core::DiagnosticErrorStage::transport));
    captureLog().warning("The capture's input went away: {}", capture::describeForLog(lost));
    withdrawInputLostWarning();
    shownInputLost_ = base::describe(lost);
    addWarning(*shownInputLost_);
}

void AppStore::withdrawInputLostWarning() {
    if (!shownInputLost_) return;
    withdrawWarning(*shownInputLost_);
    shownInputLost_.reset();
}

base::Async<void> AppStore::capturePipelineFailed(std::exception_ptr error, base::UUID captureID) {
    const StoreLifetime life = lifetime();
    // A late failure of an earlier capture leaves the current one alone, and
    // one capture's failure is handled once. A stop under way ends the
    // capture with the failure it finds when the stream has ended.
    if (!isCurrentCapture(captureID) || failedCaptureID_ == captureID || captureSession_.stopRequestedAt) co_return;
    failedCaptureID_ = captureID;
    error = captureFailureOf(error);
    captureLog().error("The capture failed: {}", capture::describeForLog(error));
    deps_.diagnostics.log(core::diagnostic_events::ErrorEvent::fromError(core::DiagnosticErrorDomain::capture, error,
                                                                         core::DiagnosticErrorStage::transport));
    auto stop = stopCaptureTransport();
    co_await stop;
    if (life.expired()) co_return;
    {
        auto cancel = cancelActiveStreaming();
        co_await cancel;
        if (life.expired()) co_return;
    }
    auto outcome = RecordingRetentionOutcome::discarded;
    if (deps_.retainRecordingAfterFailure) {
        auto retain = deps_.retainRecordingAfterFailure();
        outcome = co_await retain;
        if (life.expired()) co_return;
    }
    if (outcome == RecordingRetentionOutcome::discarded && captureSession_.recordingURL && deps_.recordingFiles) {
        try {
            deps_.recordingFiles->removeManagedRecording(captureSession_.recordingURL->string());
        } catch (...) {
            // A file that cannot be deleted stays; the failure is reported anyway.
        }
    }
    if (deps_.resetCaptureState) deps_.resetCaptureState(true);
    showCapsuleFailure();
    const std::string description = base::describe(error);
    fail(outcome == RecordingRetentionOutcome::discarded ? description : stalledCaptureNotice(outcome, description));
}

std::vector<std::string> AppStore::captureKeywords(const std::optional<AppRule>& rule,
                                                   const core::SpeechModelDescriptor& descriptor,
                                                   const std::optional<std::string>& bundleIdentifier) const {
    std::vector<std::string> keywords = rule ? rule->keywords : std::vector<std::string>{};
    if (descriptor.location != core::ModelLocation::cloud) return keywords;
    if (deps_.vocabularyModel) {
        std::optional<std::string_view> bundle;
        if (bundleIdentifier) bundle = *bundleIdentifier;
        auto hints = core::VocabularyRules::hints(deps_.vocabularyModel->entries(), bundle, kKeywordLimit);
        keywords.insert(keywords.end(), hints.begin(), hints.end());
    }
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (auto& keyword : keywords) {
        std::string key = base::text::lowercased(base::text::trimmed(keyword));
        if (key.empty() || !seen.insert(std::move(key)).second) continue;
        kept.push_back(std::move(keyword));
        if (kept.size() == static_cast<std::size_t>(kKeywordLimit)) break;
    }
    return kept;
}

}  // namespace vantoril::app
