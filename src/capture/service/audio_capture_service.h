#pragma once
// The only way the application obtains live audio. Every operation runs on
// the main executor (the GUI thread in the app, a manual loop in tests); the
// asynchronous ones are coroutines on it that never block it.
//
// The microphone source runs the dictation microphone engine and the 16 kHz
// tap pipeline, and routes chunks into the captured sample stream or, in
// retained mode, into memory for takeRetainedSamples(). The other sources go
// through a NativeCaptureSession (by default a SystemAudioCaptureSession);
// a microphoneAndSystem capture also writes the lane archive prepared with
// prepareLaneArchive().

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/coroutine.h"
#include "base/concurrency/executor.h"
#include "capture/archive/stereo_lane_archive_writer.h"
#include "capture/devices/audio_capture_source.h"
#include "capture/microphone/microphone_engine.h"
#include "capture/mixer/audio_capture_lane.h"
#include "capture/stream/captured_sample_stream.h"
#include "capture/stream/native_capture_session.h"
#include "capture/service/retained_capture_buffer.h"

namespace vantoril::capture {

class AudioCaptureService : public std::enable_shared_from_this<AudioCaptureService> {
public:
    // 15 minutes at 16 kHz.
    static constexpr std::int64_t maximumRetainedSampleCount = 14'400'000;

    static constexpr std::int64_t kLaneArchiveQueueCapacity = 128;

    // A new MicrophoneEngine unless one is given; a SystemAudioCaptureSession
    // per system-audio capture unless a session factory is given (a factory
    // that makes no session fails the start with couldNotCreateStream).
    static std::shared_ptr<AudioCaptureService> create(
        base::Executor& mainExecutor, std::shared_ptr<MicrophoneEngineControlling> microphone = nullptr,
        NativeCaptureSessionFactory sessions = nullptr);

    // Starts a capture and returns its stream. alreadyCapturing when a
    // capture runs or a start is in progress; otherwise the error of the
    // chosen path, unchanged. retainConvertedSamples applies to the
    // microphone source only. A microphone that goes away during the
    // capture (the sound server went away, or its source was removed) ends
    // the stream with CaptureError soundServerLost or inputDeviceLost after
    // every chunk before it; the capture runs until stop() all the same.
    base::Async<CapturedSampleStream> start(AudioCaptureSource source, std::optional<std::string> inputDeviceUID,
                                            bool retainConvertedSamples);

    // Ends the capture if one runs, after waiting for a start in progress.
    // Never fails.
    base::Async<void> stop();

    // The retained samples of the last microphone capture, or nothing when it
    // was not retained or they were taken already; throws the capture's
    // failure. A capture that reached the retained limit yields its first
    // maximumRetainedSampleCount samples (its stream ended with
    // retainedAudioLimit when the limit was crossed).
    std::optional<std::vector<float>> takeRetainedSamples();

    // Prepares a lane archive at url for the next microphoneAndSystem
    // capture, deleting one prepared before. Throws the writer's creation
    // error (then none is pending). A capture of another source deletes it.
    void prepareLaneArchive(const std::filesystem::path& url);

    // The lane activity of the last finished system-audio capture; cleared
    // when a capture begins, absent after a microphone capture.
    const std::optional<AudioCaptureLaneActivity>& lastLaneActivity() const noexcept { return lastLaneActivity_; }

    // Why the last capture's lane archive could not be finished (its file
    // was deleted; the capture itself ended normally), or null. Cleared when
    // a capture begins. The failure is also logged as an error; callers tell
    // the user.
    std::exception_ptr lastLaneArchiveFailure() const noexcept { return lastLaneArchiveFailure_; }

    // Live input level in 0...1 (0 when idle) and whether a capture runs.
    float rmsLevel() const noexcept { return rmsLevel_; }
    bool isCapturing() const noexcept { return isCapturing_; }

    // Called on the main executor after rmsLevel, isCapturing,
    // lastLaneActivity or lastLaneArchiveFailure changed value (never for a
    // write of the same value).
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

private:
    AudioCaptureService(base::Executor& mainExecutor, std::shared_ptr<MicrophoneEngineControlling> microphone,
                        NativeCaptureSessionFactory sessions);

    base::Async<CapturedSampleStream> beginCapture(AudioCaptureSource source, std::optional<std::string> inputDeviceUID,
                                                   bool retainConvertedSamples);
    base::Async<CapturedSampleStream> startMicrophone(std::optional<std::string> inputDeviceUID);
    std::function<void(float)> makeLevelHandler();
    void applyLevel(std::uint64_t generation, float level);
    void setCapturing(bool value);
    void setLevel(float value);
    void setLaneActivity(std::optional<AudioCaptureLaneActivity> value, std::exception_ptr archiveFailure);
    void removePendingLaneArchive();

    base::Executor& executor_;
    std::shared_ptr<MicrophoneEngineControlling> microphone_;
    NativeCaptureSessionFactory sessions_;
    std::shared_ptr<base::Async<CapturedSampleStream>> pendingStart_;
    std::optional<CapturedSampleStream> continuation_;
    std::shared_ptr<NativeCaptureSession> nativeCaptureSession_;
    std::shared_ptr<RetainedCaptureBuffer> retainedCaptureBuffer_;
    std::shared_ptr<StereoLaneArchiveWriter> pendingLaneArchive_;
    std::shared_ptr<StereoLaneArchiveWriter> activeLaneArchive_;
    std::optional<AudioCaptureLaneActivity> lastLaneActivity_;
    std::exception_ptr lastLaneArchiveFailure_;
    float rmsLevel_ = 0;
    bool isCapturing_ = false;
    // Advanced at every begin and stop, so late level updates of an earlier
    // capture are dropped.
    std::uint64_t generation_ = 0;
    std::function<void()> onChange_;
};

}  // namespace vantoril::capture
