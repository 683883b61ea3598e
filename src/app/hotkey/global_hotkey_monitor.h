#pragma once
// Turns the user's shortcut into press, release and cancel events for the
// owner, over the X11 key monitor. Handlers run on the monitor's event
// thread, in the order the keys arrived; the owner hands them to its GUI
// thread.
//
// The shortcut's own key-down and key-up, and Escape while cancelling is
// allowed, are grabbed so the focused application never sees them.
//
// When there is no X11 display (or a Wayland session without X11) the
// monitor stays uninstalled and `unavailableReason()` says why. When the X
// connection breaks, a press in progress is released, and the monitor
// reconnects on its own as soon as the server answers again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/hotkey/global_hotkey_press_state.h"
#include "app/models/global_shortcut.h"
#include "platform/x11/display_environment.h"
#include "platform/x11/x11_key_monitor.h"

namespace vantoril::app {

struct GlobalHotkeyMonitorOptions {
    platform::x11::DisplayEnvironment environment = platform::x11::DisplayEnvironment::fromProcess();
    // Pause between attempts to reach a server that went away.
    std::chrono::milliseconds reconnectInterval{1000};
};

class GlobalHotkeyMonitor {
public:
    using Handler = std::function<void()>;

    explicit GlobalHotkeyMonitor(GlobalHotkeyMonitorOptions options = {});
    // Uses the X display `display` (tests start their own server).
    explicit GlobalHotkeyMonitor(const std::string& display);
    ~GlobalHotkeyMonitor();

    // Replaces the handlers only when the shortcut is unchanged and the
    // listener runs; otherwise reinstalls (ending a press with the old
    // release handler first).
    void install(const GlobalShortcut& shortcut, Handler onPress, Handler onRelease, Handler onCancel);
    // Stops listening. A press in progress gets no release: removing the
    // listener (at quit or logout) is not the user letting go, and the owner
    // must not end a capture as if they had.
    void uninstall();
    void setCancellationEnabled(bool enabled);

    // Whether keys are heard in every application.
    bool isGlobalTapInstalled() const;
    std::optional<std::string> unavailableReason() const;
    // Set when the server refused to reserve the shortcut's keys: another
    // client (often the window manager) holds them, so the focused
    // application or the window manager gets them too.
    std::optional<std::string> refusedGrabReason() const;

private:
    struct Handlers {
        Handler onPress, onRelease, onCancel;
    };
    using Listener = platform::x11::X11KeyMonitor;

    std::shared_ptr<Listener> connect(std::optional<std::string>& reason);
    void removeListener(bool endPress);
    bool wantsConnection() const;
    void reportRefusedGrabs(Listener& listener);
    void dispatch(const platform::x11::KeyMonitorEvent& event);
    void releaseLostPress();
    void supervise(std::stop_token stop);

    GlobalHotkeyMonitorOptions options_;
    GlobalHotkeyPressState pressState_;
    mutable std::mutex mutex_;  // guards the fields below, never held across a handler or X traffic
    std::condition_variable_any changed_;
    std::shared_ptr<const Handlers> handlers_;
    std::optional<GlobalShortcut> installedShortcut_;
    std::optional<std::string> unavailableReason_;
    std::optional<std::string> refusedGrabReason_;
    std::shared_ptr<Listener> listener_;
    bool retryable_ = false;  // the last failure may pass (not a missing or Wayland display)
    bool cancellationEnabled_ = false;
    bool connectionLost_ = false;
    // Counts installs and uninstalls, so a reconnection that finishes after
    // one of them drops its now stale listener.
    std::uint64_t generation_ = 0;
    std::jthread supervisor_;  // last: stops before the fields it uses go
};

}  // namespace vantoril::app
