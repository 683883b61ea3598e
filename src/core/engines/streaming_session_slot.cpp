/*
 * Keeps the slot's state in one pointer, an optional model id and two flags, and moves them
 * together. No method here locks or cancels a session.
 */
#include "core/engines/streaming_session_slot.h"

#include "core/engines/speech_engine_error.h"

namespace vantoril::core {

void StreamingSessionSlot::claim(const SpeechModelID& model) {
    if (isOccupied()) throw SpeechEngineError::unavailable("A transcription session is already active");
    modelID_ = model;
    isStarting_ = true;
    // Neither install nor abandonClaim clears this flag, so a cancel from an earlier start must be
    // wiped here.
    cancelledWhileStarting_ = false;
}

bool StreamingSessionSlot::install(std::shared_ptr<StreamingTranscriptionSession> session) {
    isStarting_ = false;
    if (cancelledWhileStarting_) {
        modelID_.reset();
        return false;
    }
    session_ = std::move(session);
    return true;
}

void StreamingSessionSlot::abandonClaim() noexcept {
    modelID_.reset();
    isStarting_ = false;
}

std::shared_ptr<StreamingTranscriptionSession> StreamingSessionSlot::release() noexcept {
    std::shared_ptr<StreamingTranscriptionSession> released = std::move(session_);
    session_.reset();
    if (isStarting_) {
        // isStarting_ stays true, so another claim throws until install or abandonClaim ends this
        // start.
        cancelledWhileStarting_ = true;
    } else {
        modelID_.reset();
    }
    return released;
}

}  // namespace vantoril::core
