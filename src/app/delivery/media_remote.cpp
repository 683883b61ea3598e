/*
 * Answers playback queries and sends pause and play through an MPRIS client. The synchronous
 * methods turn the client's player states into queries, and the coroutine forms run the same
 * client calls in a task and await it. The bus name in an identity picks the player; item and
 * title serve only to compare items.
 */
#include "app/delivery/media_remote.h"

#include "base/concurrency/task.h"

namespace vantoril::app {
namespace {

// Paused and stopped both come out as not playing, so a caller that must tell them apart has to
// look at the status first, as stateOfSynchronously() does.
MediaPlaybackState toState(const platform::MprisPlayerState& player) {
    return {player.playbackStatus == "Playing", {player.busName, player.trackID, player.title}};
}

}  // namespace

bool isSameMediaItem(const MediaPlaybackIdentity& a, const MediaPlaybackIdentity& b) {
    if (a.bundleIdentifier != b.bundleIdentifier) return false;
    // Equal item IDs settle the match, but differing ones do not: IDs 1 and 2 with the same title
    // still match. When a title is missing too, an absent ID on either side counts as a match, and
    // only two differing IDs are refused.
    if (a.itemIdentifier && b.itemIdentifier && *a.itemIdentifier == *b.itemIdentifier) return true;
    if (a.title && b.title) return *a.title == *b.title;
    return !a.itemIdentifier || !b.itemIdentifier;
}

MediaPlaybackQuery MprisMediaRemoteController::currentStateSynchronously() const {
    std::optional<std::vector<platform::MprisPlayerState>> players = client_.players();
    // A failed listing is kept apart from an empty one, because playback suppression mutes the
    // output for the first and does nothing for the second.
    if (!players) return MediaPlaybackQuery::unavailable();
    if (players->empty()) return MediaPlaybackQuery::noMedia();
    for (const auto& player : *players)
        if (player.playbackStatus == "Playing") return MediaPlaybackQuery::of(toState(player));
    return MediaPlaybackQuery::of(toState(players->front()));
}

MediaPlaybackQuery MprisMediaRemoteController::stateOfSynchronously(const MediaPlaybackIdentity& identity) {
    std::optional<platform::MprisPlayerState> player = client_.player(identity.bundleIdentifier);
    // A player that left the bus has nothing loaded any more.
    if (!player) return MediaPlaybackQuery::noMedia();
    // Stopped means the user ended playback: nothing is waiting to resume.
    if (player->playbackStatus == "Stopped") return MediaPlaybackQuery::noMedia();
    return MediaPlaybackQuery::of(toState(*player));
}

bool MprisMediaRemoteController::playSynchronously(const MediaPlaybackIdentity& identity) {
    return client_.play(identity.bundleIdentifier);
}

base::Async<void> MprisMediaRemoteController::prewarm() {
    co_await base::Task<MediaPlaybackQuery>([this] { return currentStateSynchronously(); });
}

base::Async<MediaPlaybackQuery> MprisMediaRemoteController::currentState() {
    co_return co_await base::Task<MediaPlaybackQuery>([this] { return currentStateSynchronously(); });
}

base::Async<MediaPlaybackQuery> MprisMediaRemoteController::stateOf(MediaPlaybackIdentity identity) {
    // The task is a named local: a temporary with non-trivial captures
    // inside a co_await expression is destroyed twice by GCC 12.
    base::Task<MediaPlaybackQuery> task([this, identity] { return stateOfSynchronously(identity); });
    co_return co_await std::move(task);
}

base::Async<bool> MprisMediaRemoteController::pause(MediaPlaybackIdentity identity) {
    // A named local for the same reason as in stateOf().
    base::Task<bool> task([this, identity] { return client_.pause(identity.bundleIdentifier); });
    co_return co_await std::move(task);
}

base::Async<bool> MprisMediaRemoteController::play(MediaPlaybackIdentity identity) {
    base::Task<bool> task([this, identity] { return client_.play(identity.bundleIdentifier); });
    co_return co_await std::move(task);
}

}  // namespace vantoril::app
