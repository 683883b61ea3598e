#pragma once
// Decides which session drives a recogniser shared by every session of one
// model. A new live session replaces an earlier live one (whose later calls
// then fail instead of feeding the new stream); a batch transcription and a
// live session never share the recogniser: whichever comes second is refused.
//
// What holds for the recogniser's streams:
// - A session acts on the recogniser only inside its turn (inTurn): one
//   session's call at a time, entered only while its ticket is current. A
//   session's stream begins (reset and settings) in its own first turn, so a
//   call that got past its check ends on its own stream before the next
//   session's stream begins, and never feeds, reads or finishes that one.
//   A new session therefore waits for a call of the session it replaced
//   that is still running.
// - cancel() does not wait for the turn: it resets the recogniser at once,
//   which cuts a call of the session in flight short, but only while the
//   session is the current one, and before any later claim; so it never
//   resets a newer session's stream.
// - A call whose session was replaced or cancelled while it ran still ends
//   on the old stream; what it read there belongs to no session any more,
//   which isCurrent() after the read tells (StreamTicket::bind).

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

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
    bool isCurrent(std::uint64_t ticket) const noexcept;
    // Runs `action` once no other session's call is inside the recogniser,
    // after check(ticket); nothing runs when that throws.
    template <class Action>
    decltype(auto) inTurn(std::uint64_t ticket, Action&& action) {
        std::lock_guard turn(turn_);
        check(ticket);
        return std::forward<Action>(action)();
    }
    // Ends the ticket's session. When it is the current one, `resetRecogniser`
    // runs first, without waiting for the turn; its errors are swallowed.
    void cancel(std::uint64_t ticket, const std::function<void()>& resetRecogniser) noexcept;
    // The ticket's session is over; does nothing for a replaced ticket.
    void release(std::uint64_t ticket) noexcept;

private:
    const core::SpeechModelID model_;
    std::mutex turn_;  // held by the call inside the recogniser
    // Guards the fields below; a cancel's reset runs under it, so it comes
    // before any later claim. Never held while waiting for the turn.
    mutable std::mutex mutex_;
    std::uint64_t current_ = 0;
    bool open_ = false;
    Use use_ = Use::live;
};

}  // namespace vantoril::local
