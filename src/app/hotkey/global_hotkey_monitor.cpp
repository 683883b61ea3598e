#include "app/hotkey/global_hotkey_monitor.h"

namespace vantoril::app {

GlobalHotkeyMonitor::GlobalHotkeyMonitor(std::optional<std::string> display) : display_(std::move(display)) {}

GlobalHotkeyMonitor::~GlobalHotkeyMonitor() { uninstall(); }

void GlobalHotkeyMonitor::install(const GlobalShortcut& shortcut, Handler onPress, Handler onRelease,
                                  Handler onCancel) {
    auto handlers =
        std::make_shared<const Handlers>(Handlers{std::move(onPress), std::move(onRelease), std::move(onCancel)});
    {
        std::lock_guard lock(mutex_);
        if (installedShortcut_ == shortcut && listener_ && listener_->isConnected()) {
            handlers_ = std::move(handlers);
            return;
        }
    }
    uninstall();
    pressState_.configure(shortcut);
    std::unique_ptr<platform::x11::X11KeyMonitor> listener;
    std::optional<std::string> reason;
    try {
        listener = std::make_unique<platform::x11::X11KeyMonitor>(
            [this](const platform::x11::KeyMonitorEvent& event) { dispatch(event); }, display_);
    } catch (const platform::x11::X11UnavailableError& error) {
        reason = error.what();
    }
    std::lock_guard lock(mutex_);
    handlers_ = std::move(handlers);
    installedShortcut_ = shortcut;
    unavailableReason_ = std::move(reason);
    listener_ = std::move(listener);
}

void GlobalHotkeyMonitor::uninstall() {
    bool wasPressed = pressState_.reset();
    pressState_.setCancellationEnabled(false);
    std::unique_ptr<platform::x11::X11KeyMonitor> listener;
    std::shared_ptr<const Handlers> handlers;
    {
        std::lock_guard lock(mutex_);
        listener = std::move(listener_);
        handlers = std::move(handlers_);
        installedShortcut_.reset();
    }
    listener.reset();  // joins the event thread outside the lock
    if (wasPressed && handlers && handlers->onRelease) handlers->onRelease();
}

void GlobalHotkeyMonitor::setCancellationEnabled(bool enabled) { pressState_.setCancellationEnabled(enabled); }

bool GlobalHotkeyMonitor::isGlobalTapInstalled() const {
    std::lock_guard lock(mutex_);
    return listener_ && listener_->isConnected();
}

std::optional<std::string> GlobalHotkeyMonitor::unavailableReason() const {
    std::lock_guard lock(mutex_);
    return unavailableReason_;
}

void GlobalHotkeyMonitor::dispatch(const platform::x11::KeyMonitorEvent& event) {
    GlobalHotkeyEventAction action = pressState_.handle(
        event.type, event.keyCode, ShortcutModifiers::fromEventFlags(event.modifierFlags), event.isRepeat);
    std::shared_ptr<const Handlers> handlers;
    {
        std::lock_guard lock(mutex_);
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

}  // namespace vantoril::app
