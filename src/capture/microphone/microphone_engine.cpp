#include "capture/microphone/microphone_engine.h"

#include <utility>

#include "capture/errors/capture_error.h"

namespace vantoril::capture {

MicrophoneEngine::~MicrophoneEngine() { stop(); }

namespace {

// What the handler of the stream's end needs: the pipeline, made before the
// stream runs, and whether the end was told. Used on the connection's
// thread once the stream runs.
struct LossWatch {
    std::shared_ptr<AudioTapPipeline> pipeline;
    InputLostHandler onLost;
    bool told = false;
};

}  // namespace

void MicrophoneEngine::start(const std::optional<std::string>& inputDeviceUID, PipelineFactory makePipeline,
                             InputLostHandler onLost) {
    std::lock_guard lock(queue_);
    auto watch = std::make_shared<LossWatch>();
    watch->onLost = std::move(onLost);
    MicrophoneInputRequest request;
    request.inputDeviceUID = inputDeviceUID;
    request.bufferFrames = kBufferFrames;
    request.streamName = "Dictation";
    request.answerLimit = answerLimit_;
    request.onEvent = [watch](platform::PulseStreamEvent event) {
        // A moved stream records on from the source the server chose.
        if (event == platform::PulseStreamEvent::moved || watch->told) return;
        watch->told = true;
        // Every buffer before the end has been consumed on this thread: the
        // flush makes what was heard whole before the owner learns of it.
        if (watch->pipeline) watch->pipeline->finish();
        const auto kind = event == platform::PulseStreamEvent::disconnected ? CaptureError::Kind::soundServerLost
                                                                            : CaptureError::Kind::inputDeviceLost;
        if (watch->onLost) watch->onLost(std::make_exception_ptr(CaptureError(kind)));
    };
    running_ = startMicrophoneInput(request, [&](const platform::AudioFormat& format) {
        watch->pipeline = makePipeline(format);
        return watch->pipeline;
    });
}

void MicrophoneEngine::stop() {
    base::Task<void> previousClosing;  // joined after the lock is released
    std::lock_guard lock(queue_);
    if (!running_) return;
    std::shared_ptr<platform::PulseConnection> connection = stopMicrophoneRecording(*running_);
    running_.reset();
    // Closing waits for the connection's thread to end, which nobody needs to
    // wait for: it happens after the stop has returned. The task holds the
    // only reference, so the close is its own and never this thread's.
    previousClosing = std::exchange(
        closing_, base::Task<void>::detached([connection = std::move(connection)]() mutable { connection.reset(); }));
}

}  // namespace vantoril::capture
