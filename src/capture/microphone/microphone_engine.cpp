#include "capture/microphone/microphone_engine.h"

namespace vantoril::capture {

MicrophoneEngine::~MicrophoneEngine() { stop(); }

void MicrophoneEngine::start(const std::optional<std::string>& inputDeviceUID, PipelineFactory makePipeline) {
    std::lock_guard lock(queue_);
    MicrophoneInputRequest request;
    request.inputDeviceUID = inputDeviceUID;
    request.bufferFrames = kBufferFrames;
    request.streamName = "Dictation";
    running_ = startMicrophoneInput(request, makePipeline);
}

void MicrophoneEngine::stop() {
    std::lock_guard lock(queue_);
    if (!running_) return;
    stopMicrophoneInput(*running_);
    running_.reset();
}

}  // namespace vantoril::capture
