#pragma once
// A client connection to the PulseAudio server (also served by PipeWire's
// PulseAudio layer), run on its own threaded main loop.
//
// Every public call blocks the calling thread until the server has answered,
// at most for the connection's answer limit: a server that does not answer
// in time (a hung one) ends the call with PulseError (code PA_ERR_TIMEOUT).
// No call may be made from inside a handler this layer calls (those run on
// the connection's own thread). Handlers run with the connection's lock held:
// they must return quickly and never call back into the connection.
//
// Streams and subscriptions keep the connection's machinery alive, so they
// may outlive the PulseConnection object that made them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/pulse_types.h"

namespace platform {

namespace pulse_detail {
struct Core;
struct StreamState;
}  // namespace pulse_detail

// Ends a source subscription when destroyed.
class PulseSubscription {
public:
    PulseSubscription(std::shared_ptr<pulse_detail::Core> core, std::uint64_t id);
    ~PulseSubscription();
    PulseSubscription(const PulseSubscription&) = delete;
    PulseSubscription& operator=(const PulseSubscription&) = delete;

private:
    std::shared_ptr<pulse_detail::Core> core_;
    std::uint64_t id_;
};

struct PulseRecordRequest {
    // The source to record from; absent: the server's default source, and the
    // server may then move the stream when the default changes. A named
    // source pins the stream: the server never moves it, and when the source
    // disappears the stream fails (PulseStreamEvent::failed). A server that
    // goes away ends every stream with PulseStreamEvent::disconnected.
    std::optional<std::string> sourceName;
    PulseStreamFormat format;          // delivered format (32-bit float, interleaved)
    std::uint32_t bufferFrames = 512;  // largest buffer handed to onBuffer
    std::string streamName = "Capture";
};

struct PulseRecordHandlers {
    // One buffer of interleaved float frames; hostTime is the host time
    // (platform::hostTimeSeconds) of its first frame.
    std::function<void(const float* interleaved, std::size_t frames, double hostTime)> onBuffer;
    std::function<void(PulseStreamEvent)> onEvent;
};

// A record stream. stop() (or destruction) disconnects it; after stop()
// returns no handler runs any more.
class PulseRecordStream {
public:
    explicit PulseRecordStream(std::shared_ptr<pulse_detail::StreamState> state);
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    const PulseStreamFormat& format() const noexcept;
    // Name of the source the stream is connected to right now.
    std::string sourceName() const;
    void stop() noexcept;

private:
    std::shared_ptr<pulse_detail::StreamState> state_;
};

struct PulsePlaybackRequest {
    // The sink to play into; absent: the server's default sink.
    std::optional<std::string> sinkName;
    PulseStreamFormat format;  // written format (32-bit float, interleaved)
    std::string streamName = "Playback";
};

// A playback stream. stop() (or destruction) disconnects it and drops what
// it has not played yet.
class PulsePlaybackStream {
public:
    explicit PulsePlaybackStream(std::shared_ptr<pulse_detail::StreamState> state);
    ~PulsePlaybackStream();
    PulsePlaybackStream(const PulsePlaybackStream&) = delete;
    PulsePlaybackStream& operator=(const PulsePlaybackStream&) = delete;

    const PulseStreamFormat& format() const noexcept;
    // Drops whatever is still queued and starts playing these frames at once
    // (interleaved, in the stream's format). Throws PulseError when the
    // stream or the connection has failed.
    void replace(const float* interleaved, std::size_t frames);
    void stop() noexcept;

private:
    std::shared_ptr<pulse_detail::StreamState> state_;
};

class PulseConnection {
public:
    // How long any call waits for the server unless the connection was made
    // with another limit.
    static constexpr std::chrono::milliseconds kDefaultAnswerLimit{5000};

    // Connects without spawning a server; throws PulseError when no server
    // answers, also when it does not answer within answerLimit, which then
    // bounds every later wait on this connection (a positive duration).
    static std::unique_ptr<PulseConnection> connect(const std::string& applicationName,
                                                    std::chrono::milliseconds answerLimit = kDefaultAnswerLimit);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Every source the server has, in the server's order (monitors included).
    std::vector<PulseSourceInfo> sources();
    // The source of that name ("@DEFAULT_SOURCE@" names the default), or
    // nothing when the server has none of that name.
    std::optional<PulseSourceInfo> sourceNamed(const std::string& name);
    PulseServerInfo serverInfo();
    // The sink of that name ("@DEFAULT_SINK@" names the default), or nothing
    // when the server has none of that name.
    std::optional<PulseSinkInfo> sinkNamed(const std::string& name);
    // Sets every channel of the named sink to volume (1.0 = 100 %, at most
    // 1.5); false when the server has no sink of that name.
    bool setSinkVolume(const std::string& name, double volume);
    // Mutes or unmutes the named sink; false when there is no such sink.
    bool setSinkMute(const std::string& name, bool muted);

    // Calls the handler (on the connection's thread) for every source that
    // appears, changes or disappears, until the subscription is destroyed.
    std::unique_ptr<PulseSubscription> subscribeSources(
        std::function<void(PulseSourceEvent, std::uint32_t index)> handler);

    // Calls the handler (on the connection's thread) for every change of the
    // sinks and of the server's settings, until the subscription is destroyed.
    std::unique_ptr<PulseSubscription> subscribeOutputs(
        std::function<void(PulseOutputEvent, std::uint32_t index)> handler);

    // Connects a record stream and waits until it runs; throws PulseError when
    // the server refuses it (for instance an unknown source).
    std::unique_ptr<PulseRecordStream> record(const PulseRecordRequest& request, PulseRecordHandlers handlers);

    // Connects a playback stream and waits until it is ready; throws
    // PulseError when the server refuses it (for instance an unknown sink).
    std::unique_ptr<PulsePlaybackStream> playback(const PulsePlaybackRequest& request);

    // False once the server went away.
    bool isConnected();

    // Bounds every later wait on this connection, and on the streams and
    // subscriptions it made, by answerLimit instead (a positive duration).
    void setAnswerLimit(std::chrono::milliseconds answerLimit);

private:
    explicit PulseConnection(std::shared_ptr<pulse_detail::Core> core);
    std::shared_ptr<pulse_detail::Core> core_;
};

}  // namespace platform
