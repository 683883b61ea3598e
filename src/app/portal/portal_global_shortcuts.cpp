/*
 * Runs the shortcut as a chain of asynchronous portal calls: install drops the old session,
 * createSession asks for a new one, and bind attaches the shortcut to it. The answers move one
 * state value, from which status builds its text, and setState tells the listener of each move.
 * Every answer handler compares the generation it captured with the current one, so an answer for
 * a replaced or closed session changes nothing. Activated and Deactivated signals count only in
 * the bound state, and pressed_ pairs them so that the handlers see one release per press.
 */
#include "app/portal/portal_global_shortcuts.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>

#include "app/portal/portal_probe.h"
#include "app/session/shortcut_route_status.h"

namespace vantoril::app {
namespace {

constexpr const char* kRoute = "the desktop's shortcut portal";
// A desktop lists a handful of shortcuts per session; a longer list or a
// longer trigger text than this is not read further.
constexpr int kMaximumListedShortcuts = 64;
constexpr qsizetype kMaximumTriggerLength = 200;

// One (sa{sv}) element of the portal's shortcut lists.
struct PortalShortcut {
    // The order of the fields on the wire is id, then options, and both stream operators below
    // must keep to it.
    QString id;
    QVariantMap options;
};

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.options;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.options;
    argument.endStructure();
    return argument;
}

}  // namespace
}  // namespace vantoril::app

// Has to stand outside the namespace with the full type name, and before the first use of the type
// in a QVariant, which is why the namespaces are closed and reopened around it.
Q_DECLARE_METATYPE(vantoril::app::PortalShortcut)

namespace vantoril::app {
namespace {

// Gives an empty list for anything that is not a still-packed D-Bus value of exactly the expected
// signature. The signature is tested before reading because extracting with operators that do not
// match the data would fail.
QList<PortalShortcut> shortcutList(const QVariant& value) {
    QList<PortalShortcut> list;
    if (value.userType() != qMetaTypeId<QDBusArgument>()) return list;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != "a(sa{sv})") return list;
    argument.beginArray();
    while (!argument.atEnd() && list.size() < kMaximumListedShortcuts) {
        PortalShortcut shortcut;
        argument >> shortcut;
        list.append(shortcut);
    }
    argument.endArray();
    return list;
}

}  // namespace

// The signals are connected once for the object's lifetime, not per session; the slots filter by
// session path instead. Both types must be registered with QtDBus before bind can send a shortcut
// list.
PortalGlobalShortcuts::PortalGlobalShortcuts(QDBusConnection bus, std::chrono::milliseconds answerLimit)
    : requests_(std::move(bus), "vantoril_shortcut", answerLimit) {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    QDBusConnection& connection = requests_.bus();
    connection.connect(kPortalService, kPortalPath, kGlobalShortcutsInterface, "Activated", this,
                       SLOT(onActivated(QDBusMessage)));
    connection.connect(kPortalService, kPortalPath, kGlobalShortcutsInterface, "Deactivated", this,
                       SLOT(onDeactivated(QDBusMessage)));
    connection.connect(kPortalService, kPortalPath, kGlobalShortcutsInterface, "ShortcutsChanged", this,
                       SLOT(onShortcutsChanged(QDBusMessage)));
}

// Closes the session without setState, so no status callback runs during destruction.
PortalGlobalShortcuts::~PortalGlobalShortcuts() { closeSession(); }

void PortalGlobalShortcuts::install(const GlobalShortcut& shortcut, Handler onPress, Handler onRelease) {
    // Must be worked out before shortcut_ is overwritten. In the refused, withdrawn, unanswered
    // and failed states it is false even for an equal shortcut, which is what makes a retry ask
    // again.
    const bool same = shortcut_ == shortcut && (state_ == State::bound || state_ == State::asking);
    // Kept aside because a press begun under the old handlers must be ended by the old release
    // handler, not by the new one.
    Handler oldRelease = std::move(onRelease_);
    onPress_ = std::move(onPress);
    onRelease_ = std::move(onRelease);
    if (same) return;
    // Another shortcut, or another try: a press of the old one ends here.
    if (pressed_) {
        // Cleared before the handler runs, so a nested call does not end the same press twice.
        pressed_ = false;
        if (oldRelease) oldRelease();
    }
    shortcut_ = shortcut;
    closeSession();
    createSession();
}

void PortalGlobalShortcuts::uninstall() {
    onPress_ = nullptr;
    onRelease_ = nullptr;
    // The handlers are already gone, so a key still held at this point produces no release call.
    pressed_ = false;
    shortcut_.reset();
    closeSession();
    setState(State::idle);
}

void PortalGlobalShortcuts::closeSession() {
    // Raised even when no session exists yet, because a CreateSession request may still be waiting
    // and its answer must be ignored.
    ++generation_;
    if (sessionPath_.isEmpty()) return;
    // The disconnect needs the path, so it comes before the clear. The Close call is sent without
    // waiting for a reply.
    requests_.bus().disconnect(kPortalService, sessionPath_, kPortalSessionInterface, "Closed", this,
                               SLOT(onSessionClosed(QDBusMessage)));
    QDBusMessage close = QDBusMessage::createMethodCall(kPortalService, sessionPath_, kPortalSessionInterface, "Close");
    requests_.bus().asyncCall(close);
    sessionPath_.clear();
}

void PortalGlobalShortcuts::createSession() {
    setState(State::asking);
    const unsigned generation = generation_;
    // Names the session to be created.
    const QString sessionToken = requests_.nextToken();
    requests_.call(
        kGlobalShortcutsInterface, "CreateSession", {QVariantMap{{"session_handle_token", sessionToken}}},
        [this, generation](const PortalResponse& response) {
            if (generation != generation_) return;
            const QString session = objectPathIn(response.results, "session_handle");
            if (response.code != 0 || session.isEmpty()) {
                // Portal response code 1 means the user cancelled, hence refused; any other code,
                // or a success without a session handle, counts as failed.
                setState(response.code == 1 ? State::refused : State::failed, "the desktop made no session");
                return;
            }
            sessionPath_ = session;
            // Connected before binding, so a session closed while the bind request is pending is
            // noticed.
            requests_.bus().connect(kPortalService, sessionPath_, kPortalSessionInterface, "Closed", this,
                                    SLOT(onSessionClosed(QDBusMessage)));
            bind();
        },
        [this, generation](const PortalFailure& failure) {
            if (generation == generation_) fail(failure);
        });
}

// Needs sessionPath_ and shortcut_ to be set. It runs from a CreateSession answer of the current
// generation, and uninstall, which resets shortcut_, also raises the generation, so the
// dereference below holds.
void PortalGlobalShortcuts::bind() {
    const unsigned generation = generation_;
    QVariantMap options{{"description", QStringLiteral("Hold to dictate with Vantoril")}};
    // A shortcut with no portal spelling is sent without a preferred trigger, leaving the choice
    // to the desktop.
    if (std::optional<std::string> trigger = portalTrigger(*shortcut_))
        options.insert("preferred_trigger", QString::fromStdString(*trigger));
    QList<PortalShortcut> shortcuts{{QString::fromLatin1(kShortcutID), options}};
    requests_.call(
        kGlobalShortcutsInterface, "BindShortcuts",
        {QVariant::fromValue(QDBusObjectPath(sessionPath_)), QVariant::fromValue(shortcuts), QString(), QVariantMap()},
        [this, generation](const PortalResponse& response) {
            if (generation != generation_) return;
            if (response.code != 0) {
                setState(response.code == 1 ? State::refused : State::failed, "the desktop did not bind it");
                return;
            }
            // A successful answer whose list lacks our id is treated as a refusal, since no key
            // would reach us. readTrigger fills trigger_ before the state becomes bound, so status
            // does not show an earlier session's trigger.
            setState(readTrigger(response.results.value("shortcuts")) ? State::bound : State::refused);
        },
        [this, generation](const PortalFailure& failure) {
            if (generation == generation_) fail(failure);
        });
}

bool PortalGlobalShortcuts::readTrigger(const QVariant& shortcuts) {
    for (const PortalShortcut& shortcut : shortcutList(shortcuts)) {
        if (shortcut.id != kShortcutID) continue;
        // A desktop that names no trigger leaves the user's choice unshown.
        trigger_ = shortcut.options.value("trigger_description").toString().left(kMaximumTriggerLength).toStdString();
        return true;
    }
    return false;
}

bool PortalGlobalShortcuts::isOurs(const QDBusMessage& message) const {
    const QList<QVariant> arguments = message.arguments();
    // The count is tested before arguments 0 and 1 are read. Requiring bound also ignores signals
    // that arrive while a request is still pending.
    if (state_ != State::bound || arguments.size() < 2) return false;
    return arguments[0].value<QDBusObjectPath>().path() == sessionPath_ && arguments[1].toString() == kShortcutID;
}

void PortalGlobalShortcuts::onActivated(const QDBusMessage& message) {
    // A repeated Activated during a held press is dropped, so the press handler runs once until
    // the release.
    if (!isOurs(message) || pressed_) return;
    pressed_ = true;
    if (onPress_) onPress_();
}

void PortalGlobalShortcuts::onDeactivated(const QDBusMessage& message) {
    // A release without a recorded press is ignored, for example when install ended that press
    // already.
    if (!isOurs(message) || !pressed_) return;
    endPress();
}

void PortalGlobalShortcuts::endPress() {
    pressed_ = false;
    if (onRelease_) onRelease_();
}

void PortalGlobalShortcuts::onShortcutsChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() != 2 || arguments[0].value<QDBusObjectPath>().path() != sessionPath_) return;
    // A list without our id leaves the trigger and state as they were and notifies nobody.
    if (readTrigger(arguments[1]) && onStatusChanged) onStatusChanged();
}

void PortalGlobalShortcuts::onSessionClosed(const QDBusMessage& message) {
    if (message.path() != sessionPath_) return;
    // The desktop withdrew the shortcut: its key-up will never come.
    sessionPath_.clear();
    // Drops the answer of a bind request still pending on the closed session, which could
    // otherwise replace withdrawn.
    ++generation_;
    if (pressed_) endPress();
    setState(State::withdrawn);
}

// When the portal refused the call, a session already made keeps its path, and the next install or
// uninstall closes it.
void PortalGlobalShortcuts::fail(const PortalFailure& failure) {
    // A half-made session would only hold a binding nobody waits for.
    if (failure.unanswered) closeSession();
    setState(failure.unanswered ? State::unanswered : State::failed, failure.message);
}

// Replaces the detail each time, so an old failure message does not outlive its state. The
// listener is called last and can already read the new status.
void PortalGlobalShortcuts::setState(State state, QString detail) {
    state_ = state;
    detail_ = std::move(detail);
    if (onStatusChanged) onStatusChanged();
}

// Only bound maps to active. With the trigger "Ctrl+Alt+D" the route reads "the desktop's shortcut
// portal, as Ctrl+Alt+D"; with an empty trigger it stops before the comma.
GlobalShortcutStatus PortalGlobalShortcuts::status() const {
    switch (state_) {
        case State::bound:
            return GlobalShortcutStatus::active(trigger_.empty() ? std::string(kRoute)
                                                                 : std::string(kRoute) + ", as " + trigger_);
        case State::asking:
            return GlobalShortcutStatus::unavailable(
                "Vantoril asked the desktop for the shortcut. Allow it in the desktop's dialog; you may choose "
                "another key there.");
        case State::refused:
            return GlobalShortcutStatus::unavailable(
                "The desktop did not allow the shortcut. Retry, and allow it when the desktop asks, or assign it "
                "in the desktop's shortcut settings.");
        case State::unanswered:
            return GlobalShortcutStatus::unavailable(
                "Vantoril asked the desktop for the shortcut, but no answer came in time. Retry to ask again, and "
                "allow it when the desktop asks.");
        case State::withdrawn:
            return GlobalShortcutStatus::unavailable(
                "The desktop withdrew Vantoril's shortcut. Retry to ask for it again.");
        case State::failed:
            // The only state whose text uses detail_; the details passed along with a refusal are
            // not shown.
            return GlobalShortcutStatus::unavailable("The desktop's shortcut portal failed (" + detail_.toStdString() +
                                                     "). Retry, or quit and reopen Vantoril.");
        case State::idle: break;
    }
    return GlobalShortcutStatus::unavailable("The shortcut is not installed.");
}

}  // namespace vantoril::app
