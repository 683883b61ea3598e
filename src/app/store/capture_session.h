#pragma once
// The working state of the one capture that may be in progress. A default
// record (every optional absent, every flag false) means no capture runs.
// Asynchronous steps of a capture keep its id and compare it with the
// current record's id to learn whether their capture is still current.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/store/store_tasks.h"
#include "base/concurrency/task.h"
#include "base/time/clock.h"
#include "base/value/uuid.h"
#include "capture/recording/capture_sample_pipeline.h"
#include "core/models/app_context.h"
#include "core/vocabulary/transcript_alias.h"

namespace vantoril::app {

struct CaptureSession {
    std::optional<base::UUID> id;
    std::optional<core::AppContext> context;
    // Bundle id of the application focused at the start; absent when that
    // was this application.
    std::optional<std::string> insertionTarget;
    // The target's window in front at the start: an application may have
    // several, and the text goes back to this one.
    std::optional<std::uint32_t> insertionTargetWindow;
    // Where the recording is written; set also when its file could not be
    // created (then recordingFileFailure says why).
    std::optional<std::filesystem::path> recordingURL;
    // Why this capture has no recording file, or null: the recordings folder
    // refused it at the start, or a write failed during the capture (a disk
    // that filled). Its audio is held only in memory (the kept samples or
    // the live session) and no recording can be kept.
    std::exception_ptr recordingFileFailure;
    // The capture's input went away during it, and the user was told.
    bool inputLossTold = false;
    std::optional<std::string> prompt;
    std::vector<core::TranscriptAlias> aliases;
    bool shouldInsert = false;
    bool insertionTurnedOffByRule = false;
    bool keepRecording = false;
    bool usesStreaming = false;
    bool streamingSessionStarted = false;
    // The final text replaced the partial line: a partial text reported
    // after it is stale.
    bool partialLineClosed = false;
    bool usesBufferedBatchCapture = false;
    std::optional<std::vector<float>> bufferedSamples;
    bool bufferedRecordingFinalized = false;
    bool startInFlight = false;
    bool cancellationRequested = false;
    bool finalizationStarted = false;
    std::shared_ptr<capture::CaptureSamplePipeline> pipeline;
    std::shared_ptr<StoreTask> streamTask;
    // The thread that reads the stream into the pipeline: once it has ended,
    // every chunk is written.
    std::shared_ptr<base::Task<void>> streamFeed;
    std::shared_ptr<StoreTask> cloudBudgetTask;
    std::shared_ptr<StoreTask> bufferedBatchBudgetTask;
    // Instants of the continuous clock.
    std::optional<base::Clock::Instant> stopRequestedAt;
    std::optional<base::Clock::Instant> transportStartedAt;
    std::optional<base::Clock::Instant> transportStoppedAt;
    std::optional<double> deviceStopTime;
    std::optional<double> streamDrainTime;
    std::optional<double> writerFinishTime;
    std::exception_ptr transportFailure;

    // The step with this id still belongs to the current capture.
    bool isCurrent(const std::optional<base::UUID>& stepID) const { return id == stepID && !cancellationRequested; }
};

}  // namespace vantoril::app
