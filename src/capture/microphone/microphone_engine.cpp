#include "capture/microphone/microphone_engine.h"

#include <utility>

namespace vantoril::capture {

MicrophoneEngine::~MicrophoneEngine() { stop(); }

void MicrophoneEngine::start(const std::optional<std::string>& inputDeviceUID, PipelineFactory makePipeline) {
    std::lock_guard lock(queue_);
    MicrophoneInputRequest request;
    request.inputDeviceUID = inputDeviceUID;
    request.bufferFrames = kBufferFrames;
    request.streamName = "Dictation";
    request.answerLimit = answerLimit_;
    running_ = startMicrophoneInput(request, makePipeline);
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
