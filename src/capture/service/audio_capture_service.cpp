/*
 * Runs one audio capture at a time, from the microphone engine or from a native capture session,
 * and hands its samples out as a stream or keeps them for later collection. Blocking device and
 * archive work runs in tasks that the coroutines await, while level updates come back through the
 * executor. pendingStart_ covers the time in which a capture is starting and isCapturing_ the time
 * after it. generation_ ties level updates to their capture. A lane archive has to be prepared
 * before the start that is to use it.
 */
#include "capture/service/audio_capture_service.h"

#include "base/concurrency/task.h"
#include "capture/errors/capture_error.h"
#include "capture/errors/capture_log.h"
#include "capture/pipeline/audio_tap_pipeline.h"
#include "capture/system/system_audio_capture_session.h"

namespace vantoril::capture {

std::shared_ptr<AudioCaptureService> AudioCaptureService::create(
    base::Executor& mainExecutor, std::shared_ptr<MicrophoneEngineControlling> microphone,
    NativeCaptureSessionFactory sessions) {
    if (!microphone) microphone = std::make_shared<MicrophoneEngine>();
    if (!sessions) {
        // The archive pointer is null unless a meeting capture had one prepared.
        sessions = [](AudioCaptureSource source, const std::optional<std::string>& inputDeviceUID,
                      std::shared_ptr<StereoLaneArchiveWriter> laneArchive, std::function<void(float)> onLevel) {
            return std::make_unique<SystemAudioCaptureSession>(source, inputDeviceUID, std::move(laneArchive),
                                                               std::move(onLevel));
        };
    }
    return std::shared_ptr<AudioCaptureService>(
        new AudioCaptureService(mainExecutor, std::move(microphone), std::move(sessions)));
}

AudioCaptureService::AudioCaptureService(base::Executor& mainExecutor,
                                         std::shared_ptr<MicrophoneEngineControlling> microphone,
                                         NativeCaptureSessionFactory sessions)
    : executor_(mainExecutor), microphone_(std::move(microphone)), sessions_(std::move(sessions)) {}

base::Async<CapturedSampleStream> AudioCaptureService::start(AudioCaptureSource source,
                                                             std::optional<std::string> inputDeviceUID,
                                                             bool retainConvertedSamples) {
    auto self = shared_from_this();
    // isCapturing_ turns true only at the end of a start and false at the end of a stop, so
    // pendingStart_ is needed to refuse a second start in between.
    if (isCapturing_ || pendingStart_) throw CaptureError(CaptureError::Kind::alreadyCapturing);

    auto startTask = std::make_shared<base::Async<CapturedSampleStream>>(
        beginCapture(source, std::move(inputDeviceUID), retainConvertedSamples));
    // Stored before the start is launched, so that a stop() arriving while it runs finds it and
    // can await the same task.
    pendingStart_ = startTask;
    startTask->start(executor_);

    std::optional<CapturedSampleStream> stream;
    std::exception_ptr error;
    try {
        stream = co_await *startTask;
    } catch (...) {
        error = std::current_exception();
    }
    // Cleared after success and failure alike, which is why the error is held back until here: a
    // pending start left behind would make later starts throw alreadyCapturing.
    if (pendingStart_ == startTask) pendingStart_.reset();
    if (error) std::rethrow_exception(error);
    co_return *stream;
}

base::Async<CapturedSampleStream> AudioCaptureService::beginCapture(AudioCaptureSource source,
                                                                    std::optional<std::string> inputDeviceUID,
                                                                    bool retainConvertedSamples) {
    auto self = shared_from_this();
    // Has to come before makeLevelHandler() is called below, which copies the number into the
    // handler; with the old number this capture's levels would be dropped.
    ++generation_;
    setLaneActivity(std::nullopt, nullptr);
    // Retaining applies to the microphone alone; for the other sources the request is ignored.
    // Either way the samples of an earlier capture that were not taken are let go here.
    if (source == AudioCaptureSource::microphone && retainConvertedSamples)
        retainedCaptureBuffer_ = std::make_shared<RetainedCaptureBuffer>(maximumRetainedSampleCount);
    else
        retainedCaptureBuffer_.reset();

    if (source == AudioCaptureSource::microphone) {
        removePendingLaneArchive();
        co_return co_await startMicrophone(std::move(inputDeviceUID));
    }

    // System audio, alone or with the microphone: a capture session. Only a
    // meeting capture of both writes the prepared lane archive.
    if (source == AudioCaptureSource::systemAudio) {
        removePendingLaneArchive();
    } else {
        // The archive moves from prepared to active, so it serves one capture; a later meeting
        // needs a new prepareLaneArchive(). Null when none was prepared.
        activeLaneArchive_ = std::move(pendingLaneArchive_);
        pendingLaneArchive_.reset();
    }
    std::shared_ptr<NativeCaptureSession> session;
    std::exception_ptr error;
    std::optional<CapturedSampleStream> stream;
    try {
        session = sessions_(source, inputDeviceUID, activeLaneArchive_, makeLevelHandler());
        if (!session) throw CaptureError(CaptureError::Kind::couldNotCreateStream);
        // Named tasks: awaiting temporaries trips a g++ 12 coroutine bug.
        base::Task<CapturedSampleStream> starting([session] { return session->start(); });
        stream = co_await starting;
    } catch (...) {
        // Kept for after the handler, because C++ does not allow co_await inside a catch block and
        // removing the archive is awaited.
        error = std::current_exception();
    }
    if (error) {
        if (auto archive = std::move(activeLaneArchive_)) {
            activeLaneArchive_.reset();
            base::Task<void> removing([archive] { archive->remove(); });
            co_await removing;
        }
        std::rethrow_exception(error);
    }
    nativeCaptureSession_ = session;
    setCapturing(true);
    co_return *stream;
}

// Replaces an archive that was prepared earlier and not used. The next start takes it or, when the
// source is not a meeting capture, removes it.
void AudioCaptureService::prepareLaneArchive(const std::filesystem::path& url) {
    removePendingLaneArchive();
    pendingLaneArchive_ = std::make_shared<StereoLaneArchiveWriter>(url, kLaneArchiveQueueCapacity);
}

void AudioCaptureService::removePendingLaneArchive() {
    if (auto archive = std::move(pendingLaneArchive_)) archive->remove();  // nothing was queued: returns at once
    pendingLaneArchive_.reset();
}

base::Async<CapturedSampleStream> AudioCaptureService::startMicrophone(std::optional<std::string> inputDeviceUID) {
    auto self = shared_from_this();
    CapturedSampleStream stream = makeCapturedSampleStream();
    // Kept as a member so that stop() can end the stream.
    continuation_ = stream;
    // The handlers keep this capture's stream and retained buffer for the
    // life of the capture.
    auto retained = retainedCaptureBuffer_;
    auto onLevel = makeLevelHandler();
    PipelineFactory makePipeline = [stream, retained, onLevel](const platform::AudioFormat& format) {
        return AudioTapPipeline::create(
            format,
            [stream, retained](std::vector<float> chunk, double) {
                // With a retained buffer the samples go there and not into the stream, which then
                // just reports the end or the failure. At the limit the stream ends with
                // retainedAudioLimit, but the device runs on until stop().
                if (retained) {
                    if (retained->append(std::move(chunk)) == RetainedCaptureBuffer::AppendResult::limitReached)
                        stream.finish(std::make_exception_ptr(CaptureError(CaptureError::Kind::retainedAudioLimit)));
                    return;
                }
                offerCapturedChunk(stream, std::move(chunk));
            },
            onLevel,
            [stream, retained](std::exception_ptr error) {
                // Recorded in the buffer as well, since the caller of a retained capture collects
                // its samples from there.
                if (retained) retained->recordFailure(error);
                stream.finish(error);
            });
    };

    auto microphone = microphone_;
    std::exception_ptr error;
    try {
        // An input that goes away ends the stream with why; the capture
        // still runs until stop().
        InputLostHandler onLost = [stream](std::exception_ptr lost) { stream.finish(lost); };
        base::Task<void> starting([microphone, inputDeviceUID, makePipeline, onLost] {
            microphone->start(inputDeviceUID, makePipeline, onLost);
        });
        co_await starting;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // The stream is never handed out in this case. Dropping the members leaves no half-started
        // capture behind, and takeRetainedSamples() then gives nothing.
        stream.finish();
        continuation_.reset();
        retainedCaptureBuffer_.reset();
        std::rethrow_exception(error);
    }
    setCapturing(true);
    co_return stream;
}

base::Async<void> AudioCaptureService::stop() {
    auto self = shared_from_this();
    // A start still under way is waited for and then stopped; returning early would let it begin
    // capturing after the stop. The local copy keeps the task alive, as start() clears the member.
    if (auto pending = pendingStart_) {
        try {
            co_await *pending;
        } catch (...) {
            // A failed start leaves nothing to stop.
        }
    }
    if (!isCapturing_) co_return;

    if (auto session = nativeCaptureSession_) {
        base::Task<void> stopping([session] { session->stop(); });
        co_await stopping;
        // Read after the session has stopped and before it is released below, so the totals cover
        // the whole capture.
        const AudioCaptureLaneActivity summary = session->laneActivity();
        std::int64_t dropped = 0;
        std::exception_ptr archiveFailure;
        if (auto archive = std::move(activeLaneArchive_)) {
            activeLaneArchive_.reset();
            // Finishing waits for the archive's queued writes. An archive
            // that cannot be finished is deleted and reported; the capture
            // itself has already ended normally, so the recording stays.
            base::Task<std::int64_t> finishing([archive] {
                try {
                    return archive->finish();
                } catch (...) {
                    auto error = std::current_exception();
                    archive->remove();
                    std::rethrow_exception(error);
                }
            });
            try {
                dropped = co_await finishing;
            } catch (...) {
                archiveFailure = std::current_exception();
                captureLogger().error("The meeting's lane archive could not be finished and was deleted: {}",
                                      describeForLog(archiveFailure));
            }
        }
        // The session's figures are copied and the count returned by the archive's finish() is put
        // last. It stays 0 without an archive or when finishing failed; archiveFailure tells the
        // failure apart.
        setLaneActivity(
            AudioCaptureLaneActivity(summary.microphoneTotalMs, summary.microphoneActiveMs, summary.systemTotalMs,
                                     summary.systemActiveMs, summary.deviceRebuildCount, dropped),
            archiveFailure);
        nativeCaptureSession_.reset();
    } else {
        auto microphone = microphone_;
        std::optional<CapturedSampleStream> stream = std::move(continuation_);
        continuation_.reset();
        // Once the device has stopped, the pipeline has flushed: the last
        // chunk has reached the stream or the retained buffer. The stream
        // ends on the stopping thread, so its reader finishes while this
        // coroutine still waits for its turn on the executor.
        base::Task<void> stopping([microphone, stream] {
            microphone->stop();
            if (stream) stream->finish();
        });
        co_await stopping;
    }
    // Level updates may still wait on the executor. If the capture ran as generation 5, they carry
    // 5, this makes it 6, and applyLevel() drops them; otherwise one could raise the level again
    // after the 0 below.
    ++generation_;
    setCapturing(false);
    setLevel(0);
}

// Gives the samples once: a second call, or a call after a capture that did not retain, returns
// nothing. Call it after stop(), when the last chunk has been flushed into the buffer, and before
// the next start, which replaces the buffer.
std::optional<std::vector<float>> AudioCaptureService::takeRetainedSamples() {
    if (!retainedCaptureBuffer_) return std::nullopt;
    auto buffer = std::move(retainedCaptureBuffer_);
    retainedCaptureBuffer_.reset();
    return buffer->takeSamples();
}

// The handler uses nothing but its captured copies, so it can run on an audio thread; the service
// is touched in the posted call. The weak pointer keeps a waiting update from prolonging the
// service's life. The executor is held by plain pointer and must outlive the handler.
std::function<void(float)> AudioCaptureService::makeLevelHandler() {
    std::weak_ptr<AudioCaptureService> weak = weak_from_this();
    base::Executor* executor = &executor_;
    const std::uint64_t generation = generation_;
    return [weak, executor, generation](float level) {
        executor->post([weak, generation, level] {
            if (auto self = weak.lock()) self->applyLevel(generation, level);
        });
    };
}

void AudioCaptureService::applyLevel(std::uint64_t generation, float level) {
    // Updates of a capture that has ended (or of an earlier one) are dropped.
    if (generation != generation_) return;
    setLevel(level);
}

void AudioCaptureService::setCapturing(bool value) {
    if (isCapturing_ == value) return;
    isCapturing_ = value;
    if (onChange_) onChange_();
}

void AudioCaptureService::setLaneActivity(std::optional<AudioCaptureLaneActivity> value,
                                          std::exception_ptr archiveFailure) {
    // Two exception pointers are equal when both are null or both refer to the same exception
    // object. Clearing at a start therefore notifies nobody when there was no earlier result.
    if (lastLaneActivity_ == value && lastLaneArchiveFailure_ == archiveFailure) return;
    lastLaneActivity_ = value;
    lastLaneArchiveFailure_ = archiveFailure;
    if (onChange_) onChange_();
}

void AudioCaptureService::setLevel(float value) {
    // An unchanged level, such as repeated 0 in silence, does not call onChange_.
    if (rmsLevel_ == value) return;
    rmsLevel_ = value;
    if (onChange_) onChange_();
}

}  // namespace vantoril::capture
