#pragma once
// The microphone lane of a meeting capture. Like the dictation engine it
// records one input device into an AudioTapPipeline, but it also rebuilds its
// input when the stream breaks (the server killed it or moved it) or when the
// device list changes and the bound device is gone: after a 300 ms debounce
// it restarts, falling back to the default source when the chosen device has
// vanished, with up to three attempts 0.3 s apart before it gives up with
// microphoneRecoveryFailed.
//
// Streams bound to a named device are pinned (the server never moves them),
// so losing that device always reaches this recovery; streams on the
// default source may be moved by the server, which counts as a
// configuration change and rebuilds the input too.
//
// All state lives on a private serial queue. start() and stop() block the
// caller until the queue has run them; they must not be called from the
// handlers. Callbacks hold the controller weakly.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/microphone/microphone_input.h"
#include "capture/microphone/serial_queue.h"

namespace vantoril::capture {

class MicrophoneCaptureController : public std::enable_shared_from_this<MicrophoneCaptureController> {
public:
    using SamplesHandler = std::function<void(std::vector<float> chunk, double timestamp)>;
    using FailureHandler = std::function<void(std::exception_ptr error)>;

    static constexpr std::chrono::milliseconds kRecoveryDebounce{300};
    static constexpr std::chrono::milliseconds kRetryDelay{300};
    static constexpr int kRecoveryAttempts = 3;
    static constexpr std::uint32_t kBufferFrames = 1024;

    // clock: what the recovery debounce is measured on (tests pass a manual
    // one); it must outlive the controller.
    static std::shared_ptr<MicrophoneCaptureController> create(std::optional<std::string> inputDeviceUID,
                                                               SamplesHandler onSamples, FailureHandler onFailure,
                                                               base::Clock& clock = base::uptimeClock());
    ~MicrophoneCaptureController();
    MicrophoneCaptureController(const MicrophoneCaptureController&) = delete;
    MicrophoneCaptureController& operator=(const MicrophoneCaptureController&) = delete;

    // Starts on the requested device without fallback; throws its error.
    void start();
    // Stops for good; a pending recovery then does nothing.
    void stop();

    // Observations, read on the control queue.
    bool isActive();
    std::optional<std::string> boundDeviceUID();
    // Inputs rebuilt by successful recoveries.
    std::size_t rebuildCount();
    // A debounced recovery is scheduled and has not run yet.
    bool isRecoveryPending();

    const std::string& controlQueueLabel() const noexcept { return controlQueue_->label(); }

private:
    MicrophoneCaptureController(std::optional<std::string> inputDeviceUID, SamplesHandler onSamples,
                                FailureHandler onFailure, base::Clock& clock);

    void startEngineSynchronously(bool allowFallback);
    void stopEngineSynchronously() noexcept;
    std::optional<std::string> resolveDevice(bool allowFallback);
    void installDeviceListListenerSynchronously();
    void deviceListChanged();
    bool boundDeviceStillPresent();
    void scheduleRecoverySynchronously();
    void recover();

    std::optional<std::string> inputDeviceUID_;
    SamplesHandler onSamples_;
    FailureHandler onFailure_;
    base::Clock& clock_;
    std::shared_ptr<SerialQueue> controlQueue_;
    // Confined to the control queue:
    std::optional<MicrophoneInput> engine_;
    std::shared_ptr<bool> engineBroken_;  // set (on the queue) when the stream reported a failure
    std::unique_ptr<platform::PulseConnection> listenerConnection_;
    std::unique_ptr<platform::PulseSubscription> deviceListListener_;
    bool recoveryPending_ = false;
    bool active_ = false;
    std::size_t rebuildCount_ = 0;
};

}  // namespace vantoril::capture
