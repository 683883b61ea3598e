#pragma once
// The microphone engines: a PulseAudio record stream on an input device whose
// buffers feed an AudioTapPipeline.
//
// MicrophoneEngine serves dictation through MicrophoneEngineControlling and
// has no recovery: a stream the sound server ends (it went away, or the
// source was removed and none took over) is told to the owner, who stops
// the engine. A stream the server moves to another source records on. Its
// calls block the calling thread until the stream runs or has stopped; the
// capture service makes them from a background task. A stop returns once
// the last chunk is out; the server connection then closes on a thread of
// the engine's own, which the engine's end waits for.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/concurrency/task.h"
#include "capture/microphone/microphone_input.h"

namespace vantoril::capture {

// The input went away while it recorded: CaptureError soundServerLost (the
// sound server went away) or inputDeviceLost (its source was removed).
using InputLostHandler = std::function<void(std::exception_ptr error)>;

class MicrophoneEngineControlling {
public:
    virtual ~MicrophoneEngineControlling() = default;
    // Binds the device (absent: the server's default source), builds the
    // pipeline for its format with makePipeline and starts recording into
    // it. Throws the CaptureError of the failing step, or the platform's
    // error when the stream will not start. Blocking. When the input goes
    // away before stop(), the pipeline is flushed and onLost called once,
    // from the sound server's connection thread; stop() is still due.
    virtual void start(const std::optional<std::string>& inputDeviceUID, PipelineFactory makePipeline,
                       InputLostHandler onLost) = 0;
    // Stops recording and flushes the pipeline, so the last chunk has reached
    // its handlers when this returns. Never fails. Blocking.
    virtual void stop() = 0;
};

class MicrophoneEngine : public MicrophoneEngineControlling {
public:
    // Tap buffer size the engine asks the server for.
    static constexpr std::uint32_t kBufferFrames = 512;

    // answerLimit bounds each wait on the sound server.
    explicit MicrophoneEngine(
        std::chrono::milliseconds answerLimit = platform::PulseConnection::kDefaultAnswerLimit) noexcept
        : answerLimit_(answerLimit) {}
    ~MicrophoneEngine() override;

    void start(const std::optional<std::string>& inputDeviceUID, PipelineFactory makePipeline,
               InputLostHandler onLost) override;
    void stop() override;

private:
    const std::chrono::milliseconds answerLimit_;
    std::mutex queue_;  // serialises start and stop, and guards running_ and closing_
    std::optional<MicrophoneInput> running_;
    base::Task<void> closing_;  // closes the connection of the last stopped input
};

}  // namespace vantoril::capture
