#pragma once
// Live dictation over the service's realtime WebSocket: one session per
// capture. connect() opens a transcription-only session; append() converts
// each chunk to 24 kHz 16-bit PCM and sends it; the transcript deltas the
// server sends back grow the transcript and reach onPartial as the whole text
// so far; finish() commits the audio and waits, bounded by the configured
// timeout, for the completed transcript. A receive thread reads the server's
// events; the latch hands its outcome to finish().
//
// cancel(), or a stop request of the task that runs connect(), ends a
// connect() under way at once with base::CancellationError.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "cloud/openai/configuration.h"
#include "cloud/openai/pcm_resampler.h"
#include "cloud/openai/realtime_completion_latch.h"
#include "core/engines/speech_engine.h"
#include "platform/websocket/websocket_connection.h"

namespace vantoril::cloud {

class OpenAIRealtimeTranscriptionSession final : public core::StreamingTranscriptionSession {
public:
    // Opening the connection, and waiting for the server's first event, each
    // have this limit.
    static constexpr std::chrono::seconds kConnectTimeout{60};
    // The longest transcript one session keeps (two hours of fast speech
    // are a few hundred kilobytes); a server that sends more fails the capture.
    static constexpr std::size_t kMaximumTranscriptBytes = 512 * 1024;

    OpenAIRealtimeTranscriptionSession(OpenAIConfiguration configuration,
                                       core::StreamingSessionConfiguration sessionConfiguration, std::string apiKey,
                                       core::PartialTextHandler onPartial, platform::WebSocketLimits limits = {});
    ~OpenAIRealtimeTranscriptionSession() override;

    // Opens the connection, checks the server's first event and sends the
    // session update. Called once, before anything else.
    void connect();
    void append(const std::vector<float>& samples) override;
    core::TranscriptionResult finish() override;
    void cancel() noexcept override;

private:
    void send(const std::string& eventText);
    void receiveLoop();
    void handle(const std::string& message);
    void stop(int closeCode) noexcept;
    double secondsSinceStart() const;

    OpenAIConfiguration configuration_;
    core::StreamingSessionConfiguration sessionConfiguration_;
    std::string apiKey_;
    core::PartialTextHandler onPartial_;
    platform::WebSocketLimits limits_;
    std::chrono::steady_clock::time_point started_;
    RealtimeCompletionLatch completion_;
    std::stop_source cancellation_;
    // Set only by connect(); guarded against cancel() from another thread.
    std::mutex socketMutex_;
    std::unique_ptr<platform::WebSocketConnection> webSocket_;
    std::thread receiveThread_;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;  // guards the fields below; never held across I/O or a callback
    std::int64_t sampleCount_ = 0;
    PCMResampler resampler_;
    std::string transcript_;
    std::optional<double> firstPartialSeconds_;
};

}  // namespace vantoril::cloud
