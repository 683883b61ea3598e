/*
 * Keeps one microphone input running by replacing it when its stream or its device fails. Stream
 * events and device-list changes arrive on other threads and are posted to the control queue,
 * where they lead to scheduleRecoverySynchronously and, after the debounce, to recover. That stops
 * the old input and starts a new one with fallback allowed. The shared state is touched on that
 * queue alone, apart from construction and destruction, so it needs no lock. active_ is the gate:
 * once it is false, queued events and a pending recovery do nothing.
 */
#include "capture/microphone/microphone_capture_controller.h"

#include <algorithm>
#include <thread>

#include "base/value/uuid.h"
#include "capture/devices/audio_input_device_catalog.h"
#include "capture/errors/capture_error.h"
#include "capture/errors/capture_log.h"

namespace vantoril::capture {

// The constructor is private because weak_from_this yields a usable pointer only when a shared_ptr
// owns the object. The callbacks would otherwise find the controller gone from the start.
std::shared_ptr<MicrophoneCaptureController> MicrophoneCaptureController::create(
    std::optional<std::string> inputDeviceUID, SamplesHandler onSamples, FailureHandler onFailure, base::Clock& clock) {
    return std::shared_ptr<MicrophoneCaptureController>(
        new MicrophoneCaptureController(std::move(inputDeviceUID), std::move(onSamples), std::move(onFailure), clock));
}

MicrophoneCaptureController::MicrophoneCaptureController(std::optional<std::string> inputDeviceUID,
                                                         SamplesHandler onSamples, FailureHandler onFailure,
                                                         base::Clock& clock)
    : inputDeviceUID_(std::move(inputDeviceUID)),
      onSamples_(std::move(onSamples)),
      onFailure_(std::move(onFailure)),
      clock_(clock),
      controlQueue_(std::make_shared<SerialQueue>("app.vantoril.capture.microphone-control." +
                                                  base::UUID::random().uuidString())) {}

MicrophoneCaptureController::~MicrophoneCaptureController() {
    // Released with nothing else referring to it: jobs that could still touch
    // the state hold it only weakly and find it gone.
    deviceListListener_.reset();
    listenerConnection_.reset();
    if (engine_) stopMicrophoneInput(*engine_);
}

void MicrophoneCaptureController::start() {
    controlQueue_->sync([this] {
        // Goes first because it may throw: a failed start then leaves no listener installed and
        // active_ false.
        startEngineSynchronously(false);
        installDeviceListListenerSynchronously();
        // An event that arrives during the start waits behind this job on the serial queue, so it
        // already sees active_ true.
        active_ = true;
    });
}

void MicrophoneCaptureController::stop() {
    controlQueue_->sync([this] {
        active_ = false;
        // The subscription was made on listenerConnection_, so it is released before the
        // connection.
        deviceListListener_.reset();
        listenerConnection_.reset();
        stopEngineSynchronously();
    });
}

bool MicrophoneCaptureController::isActive() {
    bool result = false;
    controlQueue_->sync([&] { result = active_; });
    return result;
}

std::optional<std::string> MicrophoneCaptureController::boundDeviceUID() {
    std::optional<std::string> result;
    // Empty when nothing runs and also when the input records from the default source, including
    // after a fallback.
    controlQueue_->sync([&] { result = engine_ ? engine_->boundDeviceUID : std::nullopt; });
    return result;
}

std::size_t MicrophoneCaptureController::rebuildCount() {
    std::size_t result = 0;
    controlQueue_->sync([&] { result = rebuildCount_; });
    return result;
}

bool MicrophoneCaptureController::isRecoveryPending() {
    bool result = false;
    controlQueue_->sync([&] { result = recoveryPending_; });
    return result;
}

// An empty result stands for the default source.
std::optional<std::string> MicrophoneCaptureController::resolveDevice(bool allowFallback) {
    if (!inputDeviceUID_) return std::nullopt;
    // Without fallback the UID is passed on unchecked: a missing device then fails the start with
    // its own error instead of being silently replaced.
    if (!allowFallback) return inputDeviceUID_;
    try {
        const auto devices = AudioInputDeviceCatalog::availableDevices();
        const bool present = std::any_of(devices.begin(), devices.end(),
                                         [&](const AudioInputDevice& d) { return d.uid == *inputDeviceUID_; });
        return present ? inputDeviceUID_ : std::nullopt;
    } catch (const std::exception&) {
        // The lane must go on: the system default input takes over, and the
        // log tells why the chosen microphone was not used.
        captureLogger().warning(
            "Microphone lane: the input devices could not be listed, recording from the default "
            "input: {}",
            describeForLog(std::current_exception()));
        return std::nullopt;
    }
}

void MicrophoneCaptureController::startEngineSynchronously(bool allowFallback) {
    MicrophoneInputRequest request;
    request.inputDeviceUID = resolveDevice(allowFallback);
    request.fallBackToDefault = allowFallback;
    request.bufferFrames = kBufferFrames;
    request.streamName = "Microphone lane";
    // A broken or moved stream is this platform's configuration change.
    auto broken = std::make_shared<bool>(false);
    // Each input gets its own broken flag, so a late event from an earlier stream marks that
    // stream's flag and not the new one's.
    std::weak_ptr<MicrophoneCaptureController> weak = weak_from_this();
    // Handlers on the server connection's thread reach the controller only
    // through its queue, so the controller is never released on that thread.
    std::weak_ptr<SerialQueue> queue = controlQueue_;
    request.onEvent = [weak, queue, broken](platform::PulseStreamEvent event) {
        auto q = queue.lock();
        if (!q) return;
        q->post([weak, broken, event] {
            // A moved stream still delivers audio, so it is not marked broken, yet it is rebuilt
            // too because the new source may have another format.
            if (event != platform::PulseStreamEvent::moved) *broken = true;
            if (auto s = weak.lock()) s->scheduleRecoverySynchronously();
        });
    };
    auto onSamples = onSamples_;
    auto onFailure = onFailure_;
    engine_ = startMicrophoneInput(request, [onSamples, onFailure](const platform::AudioFormat& format) {
        return AudioTapPipeline::create(
            format, onSamples, [](float) {}, onFailure);
    });
    // Set only once the input has started. When startMicrophoneInput throws, engine_ and
    // engineBroken_ keep what they held before, which during a recovery is nothing.
    engineBroken_ = broken;
}

void MicrophoneCaptureController::stopEngineSynchronously() noexcept {
    if (engine_) stopMicrophoneInput(*engine_);
    engine_.reset();
    // With no flag, deviceListChanged counts the input as not running.
    engineBroken_.reset();
}

void MicrophoneCaptureController::installDeviceListListenerSynchronously() {
    std::weak_ptr<MicrophoneCaptureController> weak = weak_from_this();
    std::weak_ptr<SerialQueue> queue = controlQueue_;
    try {
        // This connection is separate from the recording's, which is replaced at each rebuild, so
        // the subscription survives recoveries.
        listenerConnection_ = platform::PulseConnection::connect(AudioInputDeviceCatalog::kClientName);
        deviceListListener_ =
            listenerConnection_->subscribeSources([weak, queue](platform::PulseSourceEvent, std::uint32_t) {
                auto q = queue.lock();
                if (!q) return;
                q->post([weak] {
                    if (auto s = weak.lock()) s->deviceListChanged();
                });
            });
    } catch (const std::exception&) {
        // Without the listener, broken streams still trigger recovery.
        captureLogger().notice("Microphone lane: no device-list listener: {}",
                               describeForLog(std::current_exception()));
        deviceListListener_.reset();
        listenerConnection_.reset();
    }
}

// A healthy input is left alone unless its own device is gone. When there is none, or it is
// broken, any change of the list is a reason to try again.
void MicrophoneCaptureController::deviceListChanged() {
    if (!active_) return;
    const bool running = engine_ && engineBroken_ && !*engineBroken_;
    if (running) {
        if (!boundDeviceStillPresent()) scheduleRecoverySynchronously();
    } else {
        scheduleRecoverySynchronously();
    }
}

bool MicrophoneCaptureController::boundDeviceStillPresent() {
    // An input on the default source has no device of its own to lose; if its stream breaks or
    // moves, the stream event reports that.
    if (!engine_ || !engine_->boundDeviceUID) return true;
    std::vector<AudioInputDevice> devices;
    try {
        devices = AudioInputDeviceCatalog::availableDevices();
    } catch (const std::exception&) {
        // Counted as an empty list: the lane is rebuilt on what can be found.
        captureLogger().warning(
            "Microphone lane: the input devices could not be listed while checking the bound "
            "device: {}",
            describeForLog(std::current_exception()));
        devices.clear();
    }
    const auto& uid = *engine_->boundDeviceUID;
    return std::any_of(devices.begin(), devices.end(), [&](const AudioInputDevice& d) { return d.uid == uid; });
}

void MicrophoneCaptureController::scheduleRecoverySynchronously() {
    // Events during the wait join the recovery already scheduled and do not extend it: events at
    // 0, 100 and 250 ms give one recovery, due at 300 ms.
    if (!active_ || recoveryPending_) return;
    recoveryPending_ = true;
    std::weak_ptr<MicrophoneCaptureController> weak = weak_from_this();
    controlQueue_->postAfter(
        kRecoveryDebounce,
        [weak] {
            if (auto s = weak.lock()) s->recover();
        },
        clock_);
}

void MicrophoneCaptureController::recover() {
    // Cleared before the work, so an event posted while the input is being rebuilt can schedule a
    // further recovery afterwards.
    recoveryPending_ = false;
    if (!active_) return;
    for (int attempt = 1; attempt <= kRecoveryAttempts; ++attempt) {
        stopEngineSynchronously();
        // The first attempt follows the debounce directly; the second and third wait 300 ms each,
        // so three failures take at least 600 ms. The sleep holds the control queue, and a stop()
        // made meanwhile waits until this job ends.
        if (attempt > 1) std::this_thread::sleep_for(kRetryDelay);
        try {
            // The device is looked up anew on each attempt, so a chosen microphone that has come
            // back is used again.
            startEngineSynchronously(true);
            ++rebuildCount_;
            return;
        } catch (const std::exception&) {
            // Only the final outcome reaches the owner; each attempt is logged.
            captureLogger().warning("Microphone lane: recovery attempt {} of {} failed: {}", attempt, kRecoveryAttempts,
                                    describeForLog(std::current_exception()));
        }
    }
    stopEngineSynchronously();
    // Cleared before the owner is told: later device-list changes are ignored and no recovery
    // starts again by itself.
    active_ = false;
    // Runs on the control queue, where start() or stop() would wait for the very job that is
    // calling.
    if (onFailure_) onFailure_(std::make_exception_ptr(CaptureError(CaptureError::Kind::microphoneRecoveryFailed)));
}

}  // namespace vantoril::capture
