#pragma once
// Holds the one live streaming session that may exist at a time, including
// the time while it is being created, and settles the race between a start
// still in progress and a cancel that arrives meanwhile.
//
// Not thread-safe by itself: the owner keeps it under its own mutex. The
// owner's order: claim -> create the session (without the lock) -> install;
// on a failed creation abandonClaim; when install answers false the start was
// cancelled and the owner cancels the new session itself. To cancel, release
// and cancel the session it returns, if any.

#include <memory>
#include <optional>

#include "core/engines/speech_engine.h"

namespace vantoril::core {

class StreamingSessionSlot {
public:
    const std::shared_ptr<StreamingTranscriptionSession>& session() const noexcept { return session_; }
    const std::optional<SpeechModelID>& modelID() const noexcept { return modelID_; }
    bool isStarting() const noexcept { return isStarting_; }
    bool cancelledWhileStarting() const noexcept { return cancelledWhileStarting_; }

    // A session is installed or a claim is outstanding.
    bool isOccupied() const noexcept { return session_ != nullptr || isStarting_; }

    // Reserves the slot for a session about to be created. Fails with
    // SpeechEngineError::unavailable("A transcription session is already
    // active") when occupied, changing nothing.
    void claim(const SpeechModelID& model);
    // Keeps the created session, or, when the claim was cancelled meanwhile,
    // drops the model id and answers false (the caller disposes of it).
    bool install(std::shared_ptr<StreamingTranscriptionSession> session);
    // Withdraws an outstanding claim after the creation failed.
    void abandonClaim() noexcept;
    // Empties the slot and returns the installed session, or null. During a
    // start it marks the claim cancelled and keeps the slot occupied.
    std::shared_ptr<StreamingTranscriptionSession> release() noexcept;

private:
    std::shared_ptr<StreamingTranscriptionSession> session_;
    std::optional<SpeechModelID> modelID_;
    bool isStarting_ = false;
    bool cancelledWhileStarting_ = false;
};

}  // namespace vantoril::core
