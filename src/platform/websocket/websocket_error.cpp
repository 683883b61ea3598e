/*
 * Turns a failure kind into the label and number that base::Error is built with, and keeps the
 * detail and the HTTP answer beside them.
 */
#include "platform/websocket/websocket_error.h"

namespace platform {

namespace {

const char* label(WebSocketError::Kind kind) {
    switch (kind) {
        case WebSocketError::Kind::invalidURL: return "invalidURL";
        case WebSocketError::Kind::insecure: return "insecure";
        case WebSocketError::Kind::connectFailed: return "connectFailed";
        case WebSocketError::Kind::upgradeRefused: return "upgradeRefused";
        case WebSocketError::Kind::timedOut: return "timedOut";
        case WebSocketError::Kind::messageTooLarge: return "messageTooLarge";
        case WebSocketError::Kind::messageTooSlow: return "messageTooSlow";
        case WebSocketError::Kind::closed: return "closed";
        case WebSocketError::Kind::cancelled: return "cancelled";
    }
    return "unknown";
}

}  // namespace

// The base is initialised before the members, so detail is still whole when base::Error gets it
// and is moved only afterwards. The code is the kind's number, 5 for timedOut, which kind() casts
// back.
WebSocketError::WebSocketError(Kind kind, std::string detail, int httpStatus, std::string httpBody)
    : base::Error(kDomain, label(kind), static_cast<int>(kind), detail,
                  kind == Kind::cancelled ? std::make_exception_ptr(base::CancellationError()) : nullptr),
      detail_(std::move(detail)),
      httpStatus_(httpStatus),
      httpBody_(std::move(httpBody)) {}

}  // namespace platform
