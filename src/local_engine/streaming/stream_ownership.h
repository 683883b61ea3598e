#pragma once
// Decides which session drives a recogniser shared by every session of one
// model. A new live session replaces an earlier live one (whose later calls
// then fail instead of feeding the new stream); a batch transcription and a
// live session never share the recogniser: whichever comes second is refused.

#include <cstdint>
#include <mutex>

#include "core/models/speech_model_id.h"

namespace vantoril::local {

class StreamOwnership {
public:
    enum class Use { live, batch };

    explicit StreamOwnership(core::SpeechModelID model) : model_(std::move(model)) {}

    // A ticket for a new session. Throws SpeechEngineError::unavailable when
    // the recogniser is held by a session of the other use.
    std::uint64_t claim(Use use);
    // Throws SpeechEngineError::unavailable when the ticket's session was
    // replaced or has ended.
    void check(std::uint64_t ticket) const;
    // The ticket's session is over; does nothing for a replaced ticket.
    void release(std::uint64_t ticket) noexcept;

private:
    const core::SpeechModelID model_;
    mutable std::mutex mutex_;  // guards the fields below only
    std::uint64_t current_ = 0;
    bool open_ = false;
    Use use_ = Use::live;
};

}  // namespace vantoril::local
