#pragma once
// The paste keys through the desktop portal's RemoteDesktop interface, for
// desktops that offer no virtual keyboard (KDE Plasma, GNOME): a session
// with the keyboard as its only device, which the user approves in the
// desktop's dialog, then the chord's keysyms pressed and released. Until
// the user allowed it, after the desktop ended the session, or once a
// request went unanswered for the answer limit, no keys can be sent and the
// dictation stays on the clipboard; the next paste asks again.
//
// GUI thread: the portal's answers arrive on it.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <chrono>
#include <string>

#include "app/delivery/wayland_desktop.h"
#include "app/portal/portal_requests.h"

namespace vantoril::app {

class PortalRemoteDesktop final : public QObject, public PasteKeys {
    Q_OBJECT
public:
    enum class State { idle, asking, allowed, refused, unanswered, ended };

    explicit PortalRemoteDesktop(QDBusConnection bus,
                                 std::chrono::milliseconds answerLimit = PortalRequests::defaultAnswerLimit);
    ~PortalRemoteDesktop() override;

    // Asks the desktop for the keyboard (once at a time).
    void start();
    State state() const noexcept { return state_; }
    // Why keys cannot be sent, for the log; empty while allowed.
    const std::string& reason() const noexcept { return reason_; }

    bool available() const override { return state_ == State::allowed; }
    // Sends the chord; while not allowed, asks again and sends nothing.
    bool post(const platform::x11::KeyChord& chord) override;

private Q_SLOTS:
    void onSessionClosed(const QDBusMessage& message);

private:
    void selectKeyboard();
    void startSession();
    void end(State state, std::string reason);
    void fail(const PortalFailure& failure);
    void sendKey(platform::x11::KeySymbol keysym, bool pressed);

    PortalRequests requests_;
    State state_ = State::idle;
    std::string reason_;
    QString sessionPath_;
    unsigned generation_ = 0;
};

}  // namespace vantoril::app
