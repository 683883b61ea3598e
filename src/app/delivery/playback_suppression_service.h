#pragma once
// Keeps the computer's own playback out of a dictation: pauses the playing
// media, or lowers or mutes the output, per the user's preference, and undoes
// exactly that when the capture ends. One capture session at a time,
// identified by its id; steps that resume after an await first check that
// their session is still the current one. Main executor only.

#include <optional>
#include <variant>

#include "app/delivery/media_remote.h"
#include "app/delivery/system_output_controller.h"
#include "app/models/preference_types.h"
#include "base/concurrency/coroutine.h"
#include "base/value/uuid.h"

namespace vantoril::app {

class PlaybackSuppressing {
public:
    virtual ~PlaybackSuppressing() = default;
    virtual base::Async<void> begin(PlaybackBehavior behavior, base::UUID sessionID) = 0;
    virtual base::Async<void> end() = 0;
    virtual base::Async<void> prewarm() = 0;
    virtual void endImmediately() = 0;
};

class PlaybackSuppressionService final : public PlaybackSuppressing {
public:
    PlaybackSuppressionService(MediaRemoteControlling& mediaRemote, SystemOutputControlling& systemOutput)
        : mediaRemote_(mediaRemote), systemOutput_(systemOutput) {}

    base::Async<void> begin(PlaybackBehavior behavior, base::UUID sessionID) override;
    base::Async<void> end() override;
    base::Async<void> prewarm() override { return mediaRemote_.prewarm(); }
    void endImmediately() override;

    enum class StateKind { pending, unchanged, mediaPaused, outputSuppressed, idle };
    StateKind stateKind() const { return state_.kind; }

private:
    struct State {
        StateKind kind = StateKind::idle;
        std::optional<base::UUID> sessionID;
        std::optional<MediaPlaybackIdentity> identity;
        std::optional<OutputSuppressionToken> token;
    };

    bool isPending(const base::UUID& sessionID) const {
        return state_.kind == StateKind::pending && state_.sessionID == sessionID;
    }
    void applyOutput(OutputSuppressionMode mode, const base::UUID& sessionID);
    base::Async<void> pauseMediaOrMute(base::UUID sessionID);
    base::Async<void> pauseMedia(MediaPlaybackState media, base::UUID sessionID);
    base::Async<void> resume(MediaPlaybackIdentity identity);
    void resumeSynchronously(const MediaPlaybackIdentity& identity);

    MediaRemoteControlling& mediaRemote_;
    SystemOutputControlling& systemOutput_;
    State state_;
    std::optional<MediaPlaybackIdentity> resumingIdentity_;
};

}  // namespace vantoril::app
