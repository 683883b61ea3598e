#pragma once
// Failures of a WebSocket connection. A refused upgrade keeps the HTTP status
// and (bounded) body of the answer, so callers can tell a rate limit from an
// outage; every other failure carries the transport's explanation. A
// cancelled one carries a base::CancellationError as its cause, so
// base::isCancellation recognises it.

#include <string>

#include "base/error/error.h"

namespace platform {

class WebSocketError : public base::Error {
public:
    enum class Kind : int {
        invalidURL = 1,
        insecure,         // plain ws:// to a host that is not loopback
        connectFailed,    // name lookup, TCP or TLS failed
        upgradeRefused,   // the server answered the upgrade with another HTTP status
        timedOut,         // a phase did not end within its limit
        messageTooLarge,  // one message grew past the size limit
        messageTooSlow,   // one message did not end within its time limit
        closed,           // the connection is closed or broken
        cancelled,        // a stop request ended the opening or a receive
    };

    static constexpr const char* kDomain = "VantorilPlatform.WebSocketError";

    WebSocketError(Kind kind, std::string detail, int httpStatus = 0, std::string httpBody = {});

    Kind kind() const noexcept { return static_cast<Kind>(code()); }
    const std::string& detail() const noexcept { return detail_; }
    // The answer to a refused upgrade; 0 and empty otherwise.
    int httpStatus() const noexcept { return httpStatus_; }
    const std::string& httpBody() const noexcept { return httpBody_; }

private:
    std::string detail_;
    int httpStatus_;
    std::string httpBody_;
};

}  // namespace platform
