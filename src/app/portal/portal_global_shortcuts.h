#pragma once
// The global shortcut through the desktop portal's GlobalShortcuts
// interface: a session, one shortcut bound with its description and our
// preferred trigger (the desktop may ask the user and let them choose
// another), `Activated` as press and `Deactivated` as release. The status
// names the trigger the desktop reports, and says so when the user refused
// the shortcut, the desktop withdrew it or never answered within the answer
// limit; Retry (a new install) asks again.
//
// GUI thread: the portal's signals arrive on it, and so do the handlers.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/hotkey/shortcut_events.h"
#include "app/portal/portal_requests.h"

namespace vantoril::app {

class PortalGlobalShortcuts final : public QObject, public ShortcutEvents {
    Q_OBJECT
public:
    // The id of our one shortcut in the portal session.
    static constexpr const char* kShortcutID = "dictation";

    explicit PortalGlobalShortcuts(QDBusConnection bus,
                                   std::chrono::milliseconds answerLimit = PortalRequests::defaultAnswerLimit);
    ~PortalGlobalShortcuts() override;

    // Asks for the shortcut when it changed or the last request ended
    // without it; the same shortcut bound or asked for only takes the new
    // handlers.
    void install(const GlobalShortcut& shortcut, Handler onPress, Handler onRelease) override;
    // Closes the session: the desktop forgets the binding.
    void uninstall() override;
    GlobalShortcutStatus status() const override;

private Q_SLOTS:
    void onActivated(const QDBusMessage& message);
    void onDeactivated(const QDBusMessage& message);
    void onShortcutsChanged(const QDBusMessage& message);
    void onSessionClosed(const QDBusMessage& message);

private:
    enum class State { idle, asking, bound, refused, withdrawn, unanswered, failed };

    void createSession();
    void bind();
    void closeSession();
    void setState(State state, QString detail = {});
    // A request that failed: the portal refused the call, or never answered.
    void fail(const PortalFailure& failure);
    // Reads our shortcut's trigger from a portal's shortcut list; false when
    // the list does not hold it.
    bool readTrigger(const QVariant& shortcuts);
    bool isOurs(const QDBusMessage& message) const;
    void endPress();

    PortalRequests requests_;
    State state_ = State::idle;
    QString detail_;  // the failure's message
    QString sessionPath_;
    std::optional<GlobalShortcut> shortcut_;
    std::string trigger_;
    Handler onPress_, onRelease_;
    bool pressed_ = false;
    // Counts sessions, so the answer of a session replaced meanwhile is dropped.
    unsigned generation_ = 0;
};

}  // namespace vantoril::app
