#pragma once
// What the desktop is playing and pausing or resuming it, over MPRIS. An
// identity names the player (its bus name) and the item, so a resume goes
// only to the player that was paused.

#include <optional>
#include <string>
#include <variant>

#include "base/concurrency/coroutine.h"
#include "platform/mpris/mpris_client.h"

namespace vantoril::app {

struct MediaPlaybackIdentity {
    std::string bundleIdentifier;  // the player's bus name
    std::optional<std::string> itemIdentifier;
    std::optional<std::string> title;

    friend bool operator==(const MediaPlaybackIdentity&, const MediaPlaybackIdentity&) = default;
};

struct MediaPlaybackState {
    bool isPlaying = false;
    MediaPlaybackIdentity identity;

    friend bool operator==(const MediaPlaybackState&, const MediaPlaybackState&) = default;
};

struct MediaPlaybackQuery {
    enum class Kind { state, noMedia, unavailable };
    Kind kind = Kind::unavailable;
    std::optional<MediaPlaybackState> state;

    static MediaPlaybackQuery of(MediaPlaybackState s) { return {Kind::state, std::move(s)}; }
    static MediaPlaybackQuery noMedia() { return {Kind::noMedia, std::nullopt}; }
    static MediaPlaybackQuery unavailable() { return {Kind::unavailable, std::nullopt}; }
    friend bool operator==(const MediaPlaybackQuery&, const MediaPlaybackQuery&) = default;
};

// The same media item: same player, and the same item id, or the same
// title where item ids are missing.
bool isSameMediaItem(const MediaPlaybackIdentity& remembered, const MediaPlaybackIdentity& current);

class MediaRemoteControlling {
public:
    virtual ~MediaRemoteControlling() = default;
    virtual base::Async<void> prewarm() = 0;
    // The playing player, else the first one; noMedia without players.
    virtual base::Async<MediaPlaybackQuery> currentState() = 0;
    // The state of the player named by the identity.
    virtual base::Async<MediaPlaybackQuery> stateOf(MediaPlaybackIdentity identity) = 0;
    virtual base::Async<bool> pause(MediaPlaybackIdentity identity) = 0;
    virtual base::Async<bool> play(MediaPlaybackIdentity identity) = 0;
    // Blocking forms for shutdown, bounded by the client's call time limit.
    virtual MediaPlaybackQuery stateOfSynchronously(const MediaPlaybackIdentity& identity) = 0;
    virtual bool playSynchronously(const MediaPlaybackIdentity& identity) = 0;
};

// Runs each bus call on a task of its own, so the main executor stays free.
class MprisMediaRemoteController final : public MediaRemoteControlling {
public:
    explicit MprisMediaRemoteController(platform::MprisClient client) : client_(std::move(client)) {}

    base::Async<void> prewarm() override;
    base::Async<MediaPlaybackQuery> currentState() override;
    base::Async<MediaPlaybackQuery> stateOf(MediaPlaybackIdentity identity) override;
    base::Async<bool> pause(MediaPlaybackIdentity identity) override;
    base::Async<bool> play(MediaPlaybackIdentity identity) override;
    MediaPlaybackQuery stateOfSynchronously(const MediaPlaybackIdentity& identity) override;
    bool playSynchronously(const MediaPlaybackIdentity& identity) override;

    MediaPlaybackQuery currentStateSynchronously() const;

private:
    platform::MprisClient client_;
};

}  // namespace vantoril::app
