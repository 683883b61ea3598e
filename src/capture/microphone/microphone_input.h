#pragma once
// One running microphone input: a server connection, a record stream bound
// to a source, and the pipeline its buffers feed. Shared by the dictation
// engine and the meeting lane controller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/pipeline/audio_tap_pipeline.h"
#include "platform/audio/audio_format.h"
#include "platform/pulse/pulse_connection.h"

namespace vantoril::capture {

// Builds the pipeline for the input's format; may throw (couldNotCreateConverter).
using PipelineFactory = std::function<std::shared_ptr<AudioTapPipeline>(const platform::AudioFormat& inputFormat)>;

struct MicrophoneInput {
    std::unique_ptr<platform::PulseConnection> connection;
    std::unique_ptr<platform::PulseRecordStream> stream;
    std::shared_ptr<AudioTapPipeline> pipeline;
    std::optional<std::string> boundDeviceUID;  // absent: the server's default source
};

struct MicrophoneInputRequest {
    std::optional<std::string> inputDeviceUID;
    // When the requested device is gone, record from the default source
    // instead of failing with inputDeviceUnavailable.
    bool fallBackToDefault = false;
    std::uint32_t bufferFrames = 512;
    std::string streamName = "Microphone";
    // How long each call to the sound server waits for its answer.
    std::chrono::milliseconds answerLimit = platform::PulseConnection::kDefaultAnswerLimit;
    // Stream events (the source vanished, the server moved the stream); called
    // on the connection's thread.
    std::function<void(platform::PulseStreamEvent)> onEvent;
};

// Connects, binds, reads the input format, builds the pipeline and starts
// the stream. Errors: soundServerUnreachable (no server answers),
// noInputDevice (a server that refused us, or a format without rate or
// channels), the catalog's binding errors, couldNotSelectInputDevice (the
// source refused the stream), the pipeline factory's error, or the
// platform's error when the stream does not start.
MicrophoneInput startMicrophoneInput(const MicrophoneInputRequest& request, const PipelineFactory& makePipeline);

// Stops the stream and flushes the pipeline, so the last chunk has reached
// its handlers, and hands back the connection: closing it waits for the
// connection's thread, which the caller may do later, off its own road.
std::unique_ptr<platform::PulseConnection> stopMicrophoneRecording(MicrophoneInput& input) noexcept;

// Stops the stream, flushes the pipeline and drops the connection.
void stopMicrophoneInput(MicrophoneInput& input) noexcept;

}  // namespace vantoril::capture
