#pragma once
// The capture path for the sources that include system audio. It runs up to
// two lanes: the system lane from a SystemAudioTap and the microphone lane
// from a MicrophoneCaptureController. Both deliver stamped 16 kHz mono
// buffers into one TimestampedAudioMixer; the mixed chunks go, in the
// mixer's order and each after its level, into a captured sample stream.
// With a lane archive, every released pair of lane chunks is also written
// into it (microphoneAndSystem only; the service decides).
//
// Start policy of the system lane: when the first attempt fails because
// the output's recording side was not ready or the start timed out, one
// more attempt follows after 0.25 s. Each attempt has a gate: its handlers
// act only once that attempt has been accepted, so a discarded attempt stays
// mute even while its tap winds down.
//
// Locks, always taken in this order: the emission lock (keeps the stream in
// the mixer's order when both lanes deliver at once), the mixer's lock, the
// lane archive's state lock. The level handler and the stream never block.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/time/clock.h"
#include "capture/archive/stereo_lane_archive_writer.h"
#include "capture/devices/audio_capture_source.h"
#include "capture/microphone/microphone_capture_controller.h"
#include "capture/mixer/timestamped_audio_mixer.h"
#include "capture/stream/captured_sample_stream.h"
#include "capture/stream/native_capture_session.h"
#include "capture/system/system_audio_tap.h"

namespace vantoril::capture {

class SystemAudioCaptureSession : public NativeCaptureSession {
public:
    static constexpr std::chrono::milliseconds kRetryPause{250};

    // clock: what the start limit, the retry pause and the recovery debounce
    // of the system lane are measured on; it must outlive the session.
    SystemAudioCaptureSession(AudioCaptureSource source, std::optional<std::string> inputDeviceUID,
                              std::shared_ptr<StereoLaneArchiveWriter> laneArchive, std::function<void(float)> onLevel,
                              base::Clock& clock = base::uptimeClock());
    ~SystemAudioCaptureSession() override;

    // Starts the lanes and returns the stream of mixed chunks. Throws the
    // system lane's error (after the retry rule), the microphone's error,
    // couldNotCreateStream or base::CancellationError; both lanes are
    // stopped then and the stream is ended with the same error. Once only.
    CapturedSampleStream start() override;
    // Stops both lanes, emits what the mixer still holds and ends the stream
    // normally. Never fails.
    void stop() override;
    // The mixer's lane totals and the system lane's rebuild count.
    AudioCaptureLaneActivity laneActivity() override;

    std::int64_t deviceRebuildCount();

private:
    struct Shared;
    struct AttemptGate;

    std::shared_ptr<SystemAudioTap> startSystemTapAttempt();
    void startMicrophone();
    void stopComponents() noexcept;

    const AudioCaptureSource source_;
    const std::optional<std::string> inputDeviceUID_;
    base::Clock& clock_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<SystemAudioTap> systemTap_;
    std::shared_ptr<MicrophoneCaptureController> microphoneController_;
};

}  // namespace vantoril::capture
