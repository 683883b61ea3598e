/*
 * Runs one suppression at a time as a small state machine: begin() marks the session pending and
 * settles it as paused media, suppressed output or unchanged, and end() or endImmediately() undoes
 * it. Both take the state out before they do anything else, so a step of begin() still waiting
 * finds its session no longer pending. endImmediately() blocks instead of awaiting and also takes
 * over a resume that end() has not finished checking.
 */
#include "app/delivery/playback_suppression_service.h"

namespace vantoril::app {
namespace {

// Resume only the item we paused, only while it still reads paused: the
// user may have moved on, and a player that cannot be read gets no blind
// Play.
bool shouldResume(const MediaPlaybackIdentity& paused, const MediaPlaybackQuery& now) {
    // The kind is tested first because the state is filled in only for that kind.
    return now.kind == MediaPlaybackQuery::Kind::state && !now.state->isPlaying &&
           isSameMediaItem(paused, now.state->identity);
}

}  // namespace

base::Async<void> PlaybackSuppressionService::begin(PlaybackBehavior behavior, base::UUID sessionID) {
    // An earlier session is undone first, since the assignment below overwrites the identity or
    // token needed to undo it.
    if (state_.kind != StateKind::idle) co_await end();
    state_ = State{StateKind::pending, sessionID, std::nullopt, std::nullopt};
    switch (behavior) {
        case PlaybackBehavior::pause: co_await pauseMediaOrMute(sessionID); break;
        case PlaybackBehavior::lowerVolume: applyOutput(OutputSuppressionMode::lowerVolume, sessionID); break;
        case PlaybackBehavior::mute: applyOutput(OutputSuppressionMode::mute, sessionID); break;
        case PlaybackBehavior::keepPlaying: state_ = State{StateKind::unchanged, sessionID, {}, {}}; break;
    }
}

void PlaybackSuppressionService::applyOutput(OutputSuppressionMode mode, const base::UUID& sessionID) {
    // Callers arrive here after awaits. Suppressing the output for a session that has ended would
    // store a token that its end() can no longer restore.
    if (!isPending(sessionID)) return;
    // Without a token there is nothing to restore, so the session settles as unchanged.
    if (std::optional<OutputSuppressionToken> token = systemOutput_.suppress(mode))
        state_ = State{StateKind::outputSuppressed, sessionID, std::nullopt, std::move(token)};
    else
        state_ = State{StateKind::unchanged, sessionID, {}, {}};
}

base::Async<void> PlaybackSuppressionService::pauseMediaOrMute(base::UUID sessionID) {
    MediaPlaybackQuery query = co_await mediaRemote_.currentState();
    // Nothing has been paused or muted yet, so a session that ended during the query needs no
    // undoing.
    if (!isPending(sessionID)) co_return;
    switch (query.kind) {
        case MediaPlaybackQuery::Kind::unavailable: applyOutput(OutputSuppressionMode::mute, sessionID); break;
        case MediaPlaybackQuery::Kind::noMedia: state_ = State{StateKind::unchanged, sessionID, {}, {}}; break;
        case MediaPlaybackQuery::Kind::state: co_await pauseMedia(*query.state, sessionID); break;
    }
}

base::Async<void> PlaybackSuppressionService::pauseMedia(MediaPlaybackState media, base::UUID sessionID) {
    // Media that was already paused is left alone and not remembered, so the end of the capture
    // does not start it.
    if (!media.isPlaying) {
        state_ = State{StateKind::unchanged, sessionID, {}, {}};
        co_return;
    }
    bool paused = co_await mediaRemote_.pause(media.identity);
    if (paused) {
        if (isPending(sessionID)) {
            state_ = State{StateKind::mediaPaused, sessionID, media.identity, std::nullopt};
        } else {
            // The capture ended while the pause was on its way: undo it now.
            co_await resume(media.identity);
        }
        co_return;
    }
    // A pause reported as failed may still have taken effect, so the player is asked again. If the
    // same item now reads paused, the session owns that pause and will resume it; otherwise the
    // output is muted instead.
    MediaPlaybackQuery now = co_await mediaRemote_.stateOf(media.identity);
    if (shouldResume(media.identity, now) && isPending(sessionID)) {
        state_ = State{StateKind::mediaPaused, sessionID, media.identity, std::nullopt};
        co_return;
    }
    applyOutput(OutputSuppressionMode::mute, sessionID);
}

base::Async<void> PlaybackSuppressionService::resume(MediaPlaybackIdentity identity) {
    MediaPlaybackQuery now = co_await mediaRemote_.stateOf(identity);
    if (shouldResume(identity, now)) co_await mediaRemote_.play(identity);
}

base::Async<void> PlaybackSuppressionService::end() {
    State previous = std::exchange(state_, State{});
    if (previous.kind == StateKind::mediaPaused) {
        // Kept in a member during the query because state_ is already idle, and endImmediately()
        // could not find the pending resume otherwise.
        resumingIdentity_ = previous.identity;
        MediaPlaybackQuery now = co_await mediaRemote_.stateOf(*previous.identity);
        // An immediate end during the query has resumed it already.
        if (!resumingIdentity_) co_return;
        // From here this call alone does the resume; a later endImmediately() finds no identity
        // and does not repeat it.
        resumingIdentity_.reset();
        if (shouldResume(*previous.identity, now)) co_await mediaRemote_.play(*previous.identity);
    } else if (previous.kind == StateKind::outputSuppressed) {
        systemOutput_.restore(*previous.token);
    }
}

void PlaybackSuppressionService::endImmediately() {
    State previous = std::exchange(state_, State{});
    // Emptying the member is also the signal that makes the waiting end() return without a second
    // Play.
    if (resumingIdentity_) resumeSynchronously(*std::exchange(resumingIdentity_, std::nullopt));
    if (previous.kind == StateKind::mediaPaused)
        resumeSynchronously(*previous.identity);
    else if (previous.kind == StateKind::outputSuppressed)
        systemOutput_.restore(*previous.token);
}

void PlaybackSuppressionService::resumeSynchronously(const MediaPlaybackIdentity& identity) {
    if (shouldResume(identity, mediaRemote_.stateOfSynchronously(identity))) mediaRemote_.playSynchronously(identity);
}

}  // namespace vantoril::app
