#pragma once
// Records the audio other applications play: the default output's monitor
// source (what the sink plays), through a record stream converted to 16 kHz
// mono by an AudioTapPipeline. Like every capture lane it stamps each buffer
// with the host time of its first frame.
//
// Start: the work runs on the tap's control queue while the caller waits for
// whichever comes first: the work's outcome, a 5 s time limit on the given
// monotonic clock (startupTimedOut), or the cancellation of the caller's
// task. A success that arrives after the caller gave up is undone at once.
//
// While running the tap follows the output: when the default sink changes,
// the sink it records disappears, its sample format changes, or the stream
// breaks, it rebuilds the input on the current default sink after a 300 ms
// debounce (one rebuild for a burst of changes), with up to three attempts
// 0.3 s apart. A successful rebuild calls onDeviceRebuild; three failures
// call onFailure with deviceRecoveryFailed and the tap stays stopped.
//
// Every PulseAudio call and every state change runs on the control queue.
// start() and stop() block the caller; they must not be called from the
// handlers. Samples arrive on the server connection's thread.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "capture/microphone/serial_queue.h"
#include "capture/pipeline/audio_tap_pipeline.h"
#include "platform/pulse/pulse_connection.h"

namespace vantoril::capture {

class SystemAudioTap : public std::enable_shared_from_this<SystemAudioTap> {
public:
    using SamplesHandler = std::function<void(std::vector<float> samples, double timestamp)>;
    using FailureHandler = std::function<void(std::exception_ptr error)>;
    using RebuildHandler = std::function<void()>;

    static constexpr std::chrono::seconds kStartTimeout{5};
    static constexpr std::chrono::milliseconds kRecoveryDebounce{300};
    static constexpr std::chrono::milliseconds kRetryDelay{300};
    static constexpr int kRebuildAttempts = 3;
    static constexpr std::uint32_t kBufferFrames = 480;

    // clock: what the start limit and the recovery debounce are measured on
    // (tests pass a manual one); it must outlive the tap.
    static std::shared_ptr<SystemAudioTap> create(SamplesHandler onSamples, FailureHandler onFailure,
                                                  RebuildHandler onDeviceRebuild,
                                                  base::Clock& clock = base::uptimeClock());
    ~SystemAudioTap();
    SystemAudioTap(const SystemAudioTap&) = delete;
    SystemAudioTap& operator=(const SystemAudioTap&) = delete;

    // Starts recording; throws SystemAudioCaptureError, CaptureError
    // (couldNotCreateConverter) or base::CancellationError.
    void start();
    // Stops for good. Safe on a tap that never started or already stopped.
    void stop();

    // Observations, read on the control queue: the sink recorded right now
    // (empty when none) and whether the tap runs.
    std::string currentSinkName();
    bool isStarted();
    const std::string& controlQueueLabel() const noexcept { return controlQueue_->label(); }

private:
    SystemAudioTap(SamplesHandler onSamples, FailureHandler onFailure, RebuildHandler onDeviceRebuild,
                   base::Clock& clock);

    void startSynchronously();
    void stopSynchronously() noexcept;
    void connectSynchronously();
    void buildIOSynchronously();
    void teardownIOSynchronously() noexcept;
    void scheduleRecoverySynchronously();
    void recoverSynchronously();
    bool needsRebuildSynchronously();

    SamplesHandler onSamples_;
    FailureHandler onFailure_;
    RebuildHandler onDeviceRebuild_;
    base::Clock& clock_;
    std::shared_ptr<SerialQueue> controlQueue_;
    // Confined to the control queue:
    std::unique_ptr<platform::PulseConnection> connection_;
    std::unique_ptr<platform::PulseSubscription> listeners_;
    std::unique_ptr<platform::PulseRecordStream> stream_;
    std::shared_ptr<AudioTapPipeline> pipeline_;
    std::optional<std::string> currentSinkName_;
    std::optional<platform::PulseStreamFormat> inputFormat_;
    bool streamBroken_ = false;
    bool recoveryPending_ = false;
    bool started_ = false;
};

}  // namespace vantoril::capture
