/*
 * Keeps a global shortcut listening on an X server: it reserves the keys, turns key events into
 * press, release and cancel calls, and connects again when the connection is lost. Events go from
 * the Listener through dispatch into pressState_, which decides the action, and then to the
 * installed handlers. A supervisor thread replaces lost listeners, and generation_ tells it when
 * an install or uninstall has overtaken its work. mutex_ guards the shared fields, but handlers
 * are called, and old listeners destroyed, without it, because the listener's callbacks take the
 * same lock.
 */
#include "app/hotkey/global_hotkey_monitor.h"

#include <vector>

#include "base/log/logger.h"
#include "platform/x11/key_translation.h"
#include "app/models/application_identity.h"

namespace vantoril::app {
namespace {

namespace x11 = platform::x11;

const base::Logger& logger() {
    static const base::Logger log(std::string(kApplicationID), "Hotkey");
    return log;
}

// Translates the shortcut's modifier bits into the flag bits that a KeyGrab carries.
std::uint64_t eventFlags(ShortcutModifiers modifiers) {
    std::uint64_t flags = 0;
    if (modifiers.contains(ShortcutModifiers::control)) flags |= x11::kStoredControlFlag;
    if (modifiers.contains(ShortcutModifiers::option)) flags |= x11::kStoredAltFlag;
    if (modifiers.contains(ShortcutModifiers::shift)) flags |= x11::kStoredShiftFlag;
    if (modifiers.contains(ShortcutModifiers::command)) flags |= x11::kStoredSuperFlag;
    return flags;
}

// The keys the focused application must not see: the shortcut itself (a
// shortcut with unnamed modifier bits never matches, so nothing of it), and
// Escape with any modifiers while it cancels.
std::vector<x11::KeyGrab> grabsFor(const GlobalShortcut& shortcut, bool cancellationEnabled) {
    std::vector<x11::KeyGrab> grabs;
    constexpr std::uint8_t named =
        ShortcutModifiers::control | ShortcutModifiers::option | ShortcutModifiers::shift | ShortcutModifiers::command;
    if ((shortcut.modifiers.rawValue & ~named) == 0)
        grabs.push_back({shortcut.keyCode, eventFlags(shortcut.modifiers), false});
    // With the last member, anyModifiers, set, the 0 for modifiers does not restrict the grab.
    if (cancellationEnabled) grabs.push_back({static_cast<std::uint16_t>(kEscapeKeyCode), 0, true});
    return grabs;
}

}  // namespace

GlobalHotkeyMonitor::GlobalHotkeyMonitor(GlobalHotkeyMonitorOptions options) : options_(std::move(options)) {
    // Started in the body, when every member is constructed, because supervise uses them at once.
    supervisor_ = std::jthread([this](std::stop_token stop) { supervise(stop); });
}

GlobalHotkeyMonitor::GlobalHotkeyMonitor(const std::string& display)
    : GlobalHotkeyMonitor(GlobalHotkeyMonitorOptions{x11::DisplayEnvironment{display, {}, {}}}) {}

// Joins the event thread, whose callbacks use this object, while the members still exist.
GlobalHotkeyMonitor::~GlobalHotkeyMonitor() { uninstall(); }

// Gives null and fills reason on failure; on success reason is left alone, and install relies on
// that to clear an old one. Both callers hold no lock here.
std::shared_ptr<GlobalHotkeyMonitor::Listener> GlobalHotkeyMonitor::connect(std::optional<std::string>& reason) {
    if (auto why = options_.environment.x11UnavailableReason()) {
        reason = "The global shortcut is unavailable: " + *why;
        return nullptr;
    }
    try {
        return std::make_shared<Listener>([this](const x11::KeyMonitorEvent& event) { dispatch(event); },
                                          options_.environment.display,
                                          [this] {
                                              // Only sets the flag and wakes the supervisor.
                                              // Dropping the listener here would make the event
                                              // thread join itself.
                                              std::lock_guard lock(mutex_);
                                              connectionLost_ = true;
                                              changed_.notify_all();
                                          });
    } catch (const x11::X11UnavailableError& error) {
        reason = error.what();
        return nullptr;
    }
}

// Waits for the outcome of the grabs, so it must be called without mutex_: dispatch needs that
// lock on the event thread meanwhile.
void GlobalHotkeyMonitor::reportRefusedGrabs(Listener& listener) {
    std::optional<std::string> reason;
    for (const x11::KeyGrab& grab : listener.waitForGrabs()) {
        logger().warning("Key {} cannot be reserved for the shortcut; other applications will see it too",
                         grab.keyCode);
        // Escape only cancels; the shortcut itself is what the user must know about.
        if (!grab.anyModifiers) {
            reason =
                "Another application, often the window manager, already uses this key combination, so it "
                "reaches that application too; choose another shortcut";
        }
    }
    std::lock_guard lock(mutex_);
    // The listener may have been replaced during the wait, and then this result is out of date.
    // With no refusal the assignment clears an earlier reason.
    if (listener_.get() == &listener) refusedGrabReason_ = std::move(reason);
}

void GlobalHotkeyMonitor::install(const GlobalShortcut& shortcut, Handler onPress, Handler onRelease,
                                  Handler onCancel) {
    // Shared and const, so dispatch can go on using its copy while another install swaps the
    // pointer.
    auto handlers =
        std::make_shared<const Handlers>(Handlers{std::move(onPress), std::move(onRelease), std::move(onCancel)});
    {
        std::lock_guard lock(mutex_);
        // The same shortcut on a live connection only changes handlers, leaving the grabs and a
        // press in progress as they are. On a dead connection the full path below runs and
        // connects at once.
        if (installedShortcut_ == shortcut && listener_ && listener_->isConnected()) {
            handlers_ = std::move(handlers);
            return;
        }
    }
    // Another shortcut replaces this one: a press of the old one ends here,
    // with the old release handler, as its key-up will not be recognised.
    removeListener(true);
    pressState_.configure(shortcut);
    std::optional<std::string> reason;
    std::shared_ptr<Listener> listener = connect(reason);
    {
        std::lock_guard lock(mutex_);
        handlers_ = std::move(handlers);
        // Stored even when connect failed: a shortcut without a listener is what makes the
        // supervisor try again.
        installedShortcut_ = shortcut;
        unavailableReason_ = std::move(reason);
        // When the environment itself rules out X11, trying again cannot help.
        retryable_ = !options_.environment.x11UnavailableReason();
        listener_ = listener;
        ++generation_;
        // removeListener switched cancellation off, so the flag is set here only if
        // setCancellationEnabled ran while connect was under way.
        if (listener) listener->requestGrabs(grabsFor(shortcut, cancellationEnabled_));
        changed_.notify_all();
    }
    if (listener) reportRefusedGrabs(*listener);
}

void GlobalHotkeyMonitor::uninstall() { removeListener(false); }

// With endPress false, a press in progress is dropped without a call to onRelease. Cancellation is
// switched off too, so it has to be enabled again after a new install.
void GlobalHotkeyMonitor::removeListener(bool endPress) {
    bool wasPressed = pressState_.reset();
    pressState_.setCancellationEnabled(false);
    std::shared_ptr<Listener> listener;
    std::shared_ptr<const Handlers> handlers;
    {
        std::lock_guard lock(mutex_);
        // Only moved out under the lock: the event thread may be waiting for mutex_ in dispatch,
        // and joining it here would deadlock.
        listener = std::move(listener_);
        handlers = std::move(handlers_);
        installedShortcut_.reset();
        refusedGrabReason_.reset();
        cancellationEnabled_ = false;
        connectionLost_ = false;
        ++generation_;
        changed_.notify_all();
    }
    listener.reset();  // joins the event thread (and drops its grabs) outside the lock
    // The event thread has ended by now, so no event of the old listener can follow this release.
    if (endPress && wasPressed && handlers && handlers->onRelease) handlers->onRelease();
}

void GlobalHotkeyMonitor::setCancellationEnabled(bool enabled) {
    pressState_.setCancellationEnabled(enabled);
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(mutex_);
        if (cancellationEnabled_ == enabled) return;
        cancellationEnabled_ = enabled;
        // Without a listener the flag is still kept, and the supervisor uses it for the grabs of
        // the next connection.
        if (!listener_ || !installedShortcut_) return;
        listener = listener_;
        listener->requestGrabs(grabsFor(*installedShortcut_, enabled));
    }
    // The local shared pointer keeps the listener alive if another thread removes it during the
    // wait.
    reportRefusedGrabs(*listener);
}

// False while the connection is down, even though a shortcut is installed and waiting to
// reconnect.
bool GlobalHotkeyMonitor::isGlobalTapInstalled() const {
    std::lock_guard lock(mutex_);
    return listener_ && listener_->isConnected();
}

std::optional<std::string> GlobalHotkeyMonitor::unavailableReason() const {
    std::lock_guard lock(mutex_);
    return unavailableReason_;
}

std::optional<std::string> GlobalHotkeyMonitor::refusedGrabReason() const {
    std::lock_guard lock(mutex_);
    return refusedGrabReason_;
}

// pressState_ sees the event before the handlers are looked up, so it keeps track of the keys even
// when nobody is called.
void GlobalHotkeyMonitor::dispatch(const x11::KeyMonitorEvent& event) {
    GlobalHotkeyEventAction action = pressState_.handle(
        event.type, event.keyCode, ShortcutModifiers::fromEventFlags(event.modifierFlags), event.isRepeat);
    std::shared_ptr<const Handlers> handlers;
    {
        std::lock_guard lock(mutex_);
        // This copy keeps the handlers alive through the call below, even if they are replaced
        // meanwhile.
        handlers = handlers_;
    }
    if (!handlers) return;
    const Handler* handler = nullptr;
    switch (action) {
        case GlobalHotkeyEventAction::press: handler = &handlers->onPress; break;
        case GlobalHotkeyEventAction::release: handler = &handlers->onRelease; break;
        case GlobalHotkeyEventAction::cancel: handler = &handlers->onCancel; break;
        default: break;
    }
    if (handler && *handler) (*handler)();
}

// Takes mutex_ itself, so the supervisor unlocks before calling it; onRelease then runs on the
// supervisor's thread.
void GlobalHotkeyMonitor::releaseLostPress() {
    // The key-up of a press in progress went with the connection.
    if (!pressState_.reset()) return;
    std::shared_ptr<const Handlers> handlers;
    {
        std::lock_guard lock(mutex_);
        handlers = handlers_;
    }
    if (handlers && handlers->onRelease) handlers->onRelease();
}

// The caller must hold mutex_.
bool GlobalHotkeyMonitor::wantsConnection() const { return installedShortcut_ && !listener_ && retryable_; }

// Each turn handles either a lost connection or one attempt to reconnect, and starts over whenever
// the state changed while the lock was released.
void GlobalHotkeyMonitor::supervise(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, stop, [&] { return connectionLost_ || wantsConnection(); });
        if (stop.stop_requested()) return;
        if (connectionLost_ && listener_ && listener_->isConnected()) {
            connectionLost_ = false;  // a listener dropped by uninstall reported its own end
            continue;
        }
        if (connectionLost_) {
            connectionLost_ = false;
            // Emptying listener_ makes wantsConnection true for a retryable shortcut, so the next
            // turn goes on to reconnect. The dead listener is destroyed before releaseLostPress,
            // so its events can no longer interfere.
            std::shared_ptr<Listener> dead = std::move(listener_);
            unavailableReason_ = "The global shortcut is unavailable: the connection to the X server was lost";
            lock.unlock();
            dead.reset();
            releaseLostPress();
            lock.lock();
            continue;
        }
        // Waits out the interval before each attempt, but an install or uninstall ends the wait
        // early. If this reads 5 and another shortcut is installed, removeListener makes it 6 and
        // install 7, and the attempt is given up.
        std::uint64_t generation = generation_;
        changed_.wait_for(lock, stop, options_.reconnectInterval, [&] { return generation_ != generation; });
        if (stop.stop_requested()) return;
        if (generation_ != generation || !wantsConnection()) continue;
        lock.unlock();
        std::optional<std::string> reason;
        std::shared_ptr<Listener> fresh = connect(reason);
        lock.lock();
        // connect ran without the lock, so the same check is needed again; otherwise this listener
        // could displace one that install has just stored.
        if (generation_ != generation || !wantsConnection()) {
            lock.unlock();
            fresh.reset();  // an install or uninstall came first
            lock.lock();
            continue;
        }
        if (!fresh) {
            // A lost connection keeps saying so while the server stays away.
            if (!unavailableReason_) unavailableReason_ = std::move(reason);
            continue;
        }
        // The shortcut and the cancellation flag are read now rather than before connect, so a
        // change made during the attempt is included.
        fresh->requestGrabs(grabsFor(*installedShortcut_, cancellationEnabled_));
        // If the new connection was lost before this point, connectionLost_ is already set and the
        // next turn deals with it.
        listener_ = std::move(fresh);
        unavailableReason_.reset();
        logger().info("Reconnected to the X server; the global shortcut works again");
    }
}

}  // namespace vantoril::app
