#pragma once
// A client WebSocket connection over Boost.Beast. wss:// is TLS with the
// system's trust store and host-name verification; plain ws:// is accepted
// only for loopback hosts (test servers). Every phase has a limit: the whole
// opening (name lookup, TCP, TLS, upgrade), each send, one message's size and
// the time from a message's first frame to its last, so a server that streams
// one endless message is cut off with an error instead of filling memory.
//
// One thread may send while another receives; close() may be called from any
// thread and wakes a blocked receive. A failed connect() releases everything
// it opened before it throws.
//
// Cancellation: a stop request on the request's token or on the current
// task's token (base::currentStopToken) ends the opening at once; one on the
// token given to receive(), or on the receiving task's token, ends that
// receive at once. Either throws WebSocketError::cancelled and drops the
// connection without a closing handshake.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/websocket/websocket_error.h"

namespace platform {

struct WebSocketMessage {
    enum class Kind { text, binary };
    Kind kind = Kind::text;
    std::string data;
};

struct WebSocketLimits {
    std::size_t maximumMessageBytes = 4 * 1024 * 1024;
    std::chrono::milliseconds maximumMessageTime{30'000};
    std::chrono::milliseconds openingTimeout{60'000};
    std::chrono::milliseconds sendTimeout{30'000};
    // Answers to a refused upgrade are kept up to this many bytes.
    std::size_t maximumRefusalBodyBytes = 64 * 1024;
};

struct WebSocketRequest {
    std::string url;  // ws:// (loopback only) or wss://
    std::vector<std::pair<std::string, std::string>> headers;
    WebSocketLimits limits;
    std::stop_token stopToken;  // ends the opening (see above)
};

class WebSocketConnection {
public:
    static std::unique_ptr<WebSocketConnection> connect(const WebSocketRequest& request);

    virtual ~WebSocketConnection() = default;
    // Blocks until the message is written; throws WebSocketError.
    virtual void send(const WebSocketMessage& message) = 0;
    // Blocks until a whole message arrives. With a wait limit, no message
    // starting within it fails with timedOut (and the connection is dropped).
    // Throws WebSocketError; after close() it throws `closed`.
    virtual WebSocketMessage receive(std::optional<std::chrono::milliseconds> waitLimit = std::nullopt,
                                     std::stop_token stopToken = {}) = 0;
    // Starts the closing handshake with this code (bounded to a few seconds)
    // and then drops the connection. Later calls do nothing. Never throws.
    virtual void close(int code) noexcept = 0;
};

}  // namespace platform
