/*
 * Keeps one ticket counter and one open flag for a shared recogniser, which together tell whether
 * a session may still act on it. claim() raises the counter, so an older ticket stops matching at
 * once. release() and cancel() leave the counter alone and clear the flag of a matching ticket.
 */
#include "local_engine/streaming/stream_ownership.h"

#include "core/engines/speech_engine_error.h"

namespace vantoril::local {

std::uint64_t StreamOwnership::claim(Use use) {
    std::lock_guard lock(mutex_);
    // Only live over live passes while a session is open; a batch claim is refused even when the
    // holder is another batch.
    if (open_ && (use == Use::batch || use_ == Use::batch))
        throw core::SpeechEngineError::unavailable("Model is in use by another transcription: " + model_.rawValue);
    open_ = true;
    use_ = use;
    return ++current_;
}

void StreamOwnership::check(std::uint64_t ticket) const {
    std::lock_guard lock(mutex_);
    if (ticket != current_ || !open_)
        throw core::SpeechEngineError::unavailable("The streaming session has ended: " + model_.rawValue);
}

bool StreamOwnership::isCurrent(std::uint64_t ticket) const noexcept {
    std::lock_guard lock(mutex_);
    return ticket == current_ && open_;
}

void StreamOwnership::cancel(std::uint64_t ticket, const std::function<void()>& resetRecogniser) noexcept {
    std::lock_guard lock(mutex_);
    if (ticket != current_ || !open_) return;
    try {
        if (resetRecogniser) resetRecogniser();
    } catch (...) {
        // A failing reset leaves the stream to the next session's own reset.
    }
    open_ = false;
}

void StreamOwnership::release(std::uint64_t ticket) noexcept {
    std::lock_guard lock(mutex_);
    if (ticket == current_) open_ = false;
}

}  // namespace vantoril::local
