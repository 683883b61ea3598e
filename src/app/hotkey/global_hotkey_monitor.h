#pragma once
// Turns the user's shortcut into press, release and cancel events for the
// owner, over the X11 key monitor. Handlers run on the monitor's event
// thread, in the order the keys arrived; the owner hands them to its GUI
// thread. When there is no X11 display the monitor stays uninstalled and
// `unavailableReason()` says why.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/hotkey/global_hotkey_press_state.h"
#include "app/models/global_shortcut.h"
#include "platform/x11/x11_key_monitor.h"

namespace vantoril::app {

class GlobalHotkeyMonitor {
public:
    using Handler = std::function<void()>;

    // `display` overrides $DISPLAY (tests start their own server).
    explicit GlobalHotkeyMonitor(std::optional<std::string> display = std::nullopt);
    ~GlobalHotkeyMonitor();

    // Replaces the handlers only when the shortcut is unchanged and the
    // listener runs; otherwise reinstalls (ending a press with the old
    // release handler first).
    void install(const GlobalShortcut& shortcut, Handler onPress, Handler onRelease, Handler onCancel);
    void uninstall();
    void setCancellationEnabled(bool enabled);

    // Whether keys are heard in every application.
    bool isGlobalTapInstalled() const;
    std::optional<std::string> unavailableReason() const;

private:
    struct Handlers {
        Handler onPress, onRelease, onCancel;
    };
    void dispatch(const platform::x11::KeyMonitorEvent& event);

    std::optional<std::string> display_;
    GlobalHotkeyPressState pressState_;
    mutable std::mutex mutex_;  // guards the fields below, never held across a handler
    std::shared_ptr<const Handlers> handlers_;
    std::optional<GlobalShortcut> installedShortcut_;
    std::optional<std::string> unavailableReason_;
    std::unique_ptr<platform::x11::X11KeyMonitor> listener_;
};

}  // namespace vantoril::app
