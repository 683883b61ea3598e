/*
 * Sends key chords through a portal session that the user must allow first. The first post starts
 * a chain of requests (create a session, select the keyboard, start it) and returns false; once
 * the state is allowed, later posts send their keys. Every failure or closure goes through end,
 * which forgets the session and raises the generation so that late answers are ignored, and the
 * next post begins again.
 */
#include "app/portal/portal_remote_desktop.h"

#include <QDBusObjectPath>

#include "app/portal/portal_probe.h"

namespace vantoril::app {
namespace {

constexpr unsigned kKeyboardDevice = 1;  // the portal's device type bit
constexpr int kKeyCallLimitMs = 1000;

}  // namespace

PortalRemoteDesktop::PortalRemoteDesktop(QDBusConnection bus, std::chrono::milliseconds answerLimit)
    : requests_(std::move(bus), "vantoril_keys", answerLimit) {}

// Clears nothing and waits for nothing: the Close call is only sent.
PortalRemoteDesktop::~PortalRemoteDesktop() {
    if (sessionPath_.isEmpty()) return;
    requests_.bus().asyncCall(
        QDBusMessage::createMethodCall(kPortalService, sessionPath_, kPortalSessionInterface, "Close"));
}

void PortalRemoteDesktop::start() {
    // Posts made while the dialog is open do not stack up further requests; any other state starts
    // a new attempt.
    if (state_ == State::asking || state_ == State::allowed) return;
    state_ = State::asking;
    reason_ = "waiting for you to allow Vantoril's keyboard in the desktop's dialog";
    const unsigned generation = ++generation_;
    requests_.call(
        kRemoteDesktopInterface, "CreateSession", {QVariantMap{{"session_handle_token", requests_.nextToken()}}},
        [this, generation](const PortalResponse& response) {
            if (generation != generation_) return;
            // Stored before the checks, so end can see whether there is a path to forget.
            sessionPath_ = objectPathIn(response.results, "session_handle");
            if (response.code != 0 || sessionPath_.isEmpty()) return end(State::refused, "the desktop made no session");
            requests_.bus().connect(kPortalService, sessionPath_, kPortalSessionInterface, "Closed", this,
                                    SLOT(onSessionClosed(QDBusMessage)));
            selectKeyboard();
        },
        [this, generation](const PortalFailure& failure) {
            if (generation == generation_) fail(failure);
        });
}

// Runs only after a session exists, since the call names it; Start follows in the answer, not
// here, because the portal must have accepted the device selection first.
void PortalRemoteDesktop::selectKeyboard() {
    const unsigned generation = generation_;
    requests_.call(
        kRemoteDesktopInterface, "SelectDevices",
        {QVariant::fromValue(QDBusObjectPath(sessionPath_)), QVariantMap{{"types", kKeyboardDevice}}},
        [this, generation](const PortalResponse& response) {
            if (generation != generation_) return;
            if (response.code != 0) return end(State::refused, "the desktop offered no keyboard");
            startSession();
        },
        [this, generation](const PortalFailure& failure) {
            if (generation == generation_) fail(failure);
        });
}

void PortalRemoteDesktop::startSession() {
    const unsigned generation = generation_;
    requests_.call(
        kRemoteDesktopInterface, "Start",
        {QVariant::fromValue(QDBusObjectPath(sessionPath_)), QString(), QVariantMap()},
        [this, generation](const PortalResponse& response) {
            if (generation != generation_) return;
            const unsigned devices = response.results.value("devices").toUInt();
            // Success alone is not enough: the keyboard bit must be among the granted devices. A
            // value of 3 passes (3 & 1 is 1), while 2, or a missing entry read as 0, is refused.
            if (response.code != 0 || !(devices & kKeyboardDevice))
                return end(State::refused, "you did not allow Vantoril's keyboard");
            state_ = State::allowed;
            reason_.clear();
        },
        [this, generation](const PortalFailure& failure) {
            if (generation == generation_) fail(failure);
        });
}

void PortalRemoteDesktop::onSessionClosed(const QDBusMessage& message) {
    // A signal for an earlier session's path is ignored.
    if (message.path() == sessionPath_) end(State::ended, "the desktop ended the keyboard session");
}

void PortalRemoteDesktop::fail(const PortalFailure& failure) {
    // A refused call keeps the portal's own message as the reason.
    if (!failure.unanswered) return end(State::refused, failure.message.toStdString());
    // The session made so far is of no use: the next paste asks afresh.
    if (!sessionPath_.isEmpty())
        requests_.bus().asyncCall(
            QDBusMessage::createMethodCall(kPortalService, sessionPath_, kPortalSessionInterface, "Close"));
    end(State::unanswered, "the desktop did not answer the request for Vantoril's keyboard in time");
}

void PortalRemoteDesktop::end(State state, std::string reason) {
    // Must precede the clear, because the disconnect names the session's path.
    if (!sessionPath_.isEmpty())
        requests_.bus().disconnect(kPortalService, sessionPath_, kPortalSessionInterface, "Closed", this,
                                   SLOT(onSessionClosed(QDBusMessage)));
    sessionPath_.clear();
    // Makes the pending answers of this attempt fail their generation check, so they cannot
    // overwrite the state set below.
    ++generation_;
    state_ = state;
    reason_ = std::move(reason);
}

// Expects an allowed session. The last argument is the key state, 1 for down and 0 for up.
void PortalRemoteDesktop::sendKey(platform::x11::KeySymbol keysym, bool pressed) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, kRemoteDesktopInterface, "NotifyKeyboardKeysym");
    call << QVariant::fromValue(QDBusObjectPath(sessionPath_)) << QVariantMap() << static_cast<int>(keysym)
         << static_cast<unsigned>(pressed ? 1 : 0);
    // In order on the one connection; the portal answers nothing worth
    // waiting for, so a chord's keys go out one right after another.
    requests_.bus().asyncCall(call, kKeyCallLimitMs);
}

bool PortalRemoteDesktop::post(const platform::x11::KeyChord& chord) {
    // The chord is neither sent nor kept for later, so on false the caller has to post it again
    // once the keyboard is allowed.
    if (state_ != State::allowed) {
        start();
        return false;
    }
    for (platform::x11::KeySymbol modifier : chord.modifiers) sendKey(modifier, true);
    sendKey(chord.key, true);
    sendKey(chord.key, false);
    // Modifiers are released in reverse, nesting the chord: Control, Shift and V go down in that
    // order, then V, Shift and Control come up.
    for (auto modifier = chord.modifiers.rbegin(); modifier != chord.modifiers.rend(); ++modifier)
        sendKey(*modifier, false);
    // True means the calls were handed to the bus, not that the keys arrived, since no reply is
    // examined.
    return true;
}

}  // namespace vantoril::app
