#pragma once
// Media players on the D-Bus session bus (MPRIS): which one plays what, and
// Pause and Play for one named player. Every call opens its own bus
// connection, so calls are independent and may run on any thread, and every
// method call is bounded by the client's time limit.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct MprisPlayerState {
    std::string busName;         // "org.mpris.MediaPlayer2.<player>"
    std::string playbackStatus;  // "Playing", "Paused" or "Stopped"
    std::optional<std::string> trackID;
    std::optional<std::string> title;

    friend bool operator==(const MprisPlayerState&, const MprisPlayerState&) = default;
};

class MprisClient {
public:
    // At most this many players are looked at, and text values longer than
    // 4 KiB are treated as absent.
    static constexpr std::size_t maximumPlayers = 32;

    // busAddress: empty for the user's session bus.
    explicit MprisClient(std::string busAddress = {},
                         std::chrono::microseconds callTimeout = std::chrono::milliseconds(200));

    // The players on the bus, in the bus's order; absent when the bus could
    // not be asked (no bus, time-out).
    std::optional<std::vector<MprisPlayerState>> players() const;
    // The state of one player; absent when it does not answer.
    std::optional<MprisPlayerState> player(const std::string& busName) const;

    // Sends Pause or Play to the player; true when it accepted the call.
    bool pause(const std::string& busName) const;
    bool play(const std::string& busName) const;

private:
    std::string busAddress_;
    std::chrono::microseconds callTimeout_;
};

}  // namespace platform
