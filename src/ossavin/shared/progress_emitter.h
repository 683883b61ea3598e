#pragma once
// Progress of long recognition runs as a stream of fractions in [0, 1]: a
// session starts with 0.0, carries the reported fractions in order and ends
// after a final 1.0, or with the run's error. Thread-safe.

#include <exception>
#include <mutex>
#include <optional>

#include "base/concurrency/async_channel.h"

namespace ossavin {

class ProgressEmitter {
public:
    using Stream = base::AsyncChannel<double>;

    ProgressEmitter() = default;

    // The current session's stream, starting a session (and yielding 0.0)
    // when there is none.
    Stream ensureSession();
    // Yields the fraction clamped to [0, 1]; dropped outside a session.
    void report(double progress);
    // Yields 1.0 and ends the stream; nothing without an active session.
    void finishSession();
    // Ends the stream (if any) with the error; no final 1.0.
    void failSession(std::exception_ptr error);

private:
    Stream startSessionLocked();

    std::mutex mutex_;
    std::optional<Stream> continuation_;
    bool isActive_ = false;
};

}  // namespace ossavin
