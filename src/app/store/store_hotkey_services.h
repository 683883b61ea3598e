#pragma once
// The global hotkey monitor as the store's hotkey upkeep uses it.

#include <functional>
#include <optional>
#include <string>

#include "app/hotkey/global_hotkey_monitor.h"
#include "app/hotkey/shortcut_events.h"
#include "app/models/global_shortcut.h"
#include "app/models/global_shortcut_status.h"

namespace vantoril::app {

class HotkeyMonitoring {
public:
    virtual ~HotkeyMonitoring() = default;
    virtual void install(const GlobalShortcut& shortcut, std::function<void()> onPress, std::function<void()> onRelease,
                         std::function<void()> onCancel) = 0;
    virtual bool isGlobalTapInstalled() const = 0;
    // Removes the shortcut until the next install.
    virtual void uninstall() {}
    // Under the press state's lock; false also forgets a held Escape.
    virtual void setCancellationEnabled(bool enabled) = 0;
    // The capture the shortcut started is over, however it ended.
    virtual void captureEnded() {}
    // Why the shortcut cannot be heard, in the monitor's words.
    virtual std::optional<std::string> unavailableReason() const { return std::nullopt; }
    // Why the shortcut is heard but not reserved (another application,
    // often the window manager, holds its keys), in the monitor's words.
    virtual std::optional<std::string> refusedGrabReason() const { return std::nullopt; }
    // The whole status of a road that is not X11's (a Wayland desktop's
    // portal or compositor binding); absent on X11.
    virtual std::optional<GlobalShortcutStatus> routeStatus() const { return std::nullopt; }
};

class GlobalHotkeyMonitorAdapter final : public HotkeyMonitoring {
public:
    explicit GlobalHotkeyMonitorAdapter(GlobalHotkeyMonitor& monitor) : monitor_(monitor) {}
    void install(const GlobalShortcut& shortcut, std::function<void()> onPress, std::function<void()> onRelease,
                 std::function<void()> onCancel) override {
        monitor_.install(shortcut, std::move(onPress), std::move(onRelease), std::move(onCancel));
    }
    bool isGlobalTapInstalled() const override { return monitor_.isGlobalTapInstalled(); }
    void uninstall() override { monitor_.uninstall(); }
    void setCancellationEnabled(bool enabled) override { monitor_.setCancellationEnabled(enabled); }
    std::optional<std::string> unavailableReason() const override { return monitor_.unavailableReason(); }
    std::optional<std::string> refusedGrabReason() const override { return monitor_.refusedGrabReason(); }

private:
    GlobalHotkeyMonitor& monitor_;
};

// A Wayland road: no keys to grab, so Escape cancels where the road can
// bind it at the desktop (a compositor binding on sway), else only from
// the window.
class ShortcutEventsAdapter final : public HotkeyMonitoring {
public:
    explicit ShortcutEventsAdapter(ShortcutEvents& events) : events_(events) {}
    void install(const GlobalShortcut& shortcut, std::function<void()> onPress, std::function<void()> onRelease,
                 std::function<void()> onCancel) override {
        onCancel_ = std::move(onCancel);
        events_.install(shortcut, std::move(onPress), std::move(onRelease));
    }
    bool isGlobalTapInstalled() const override { return events_.status().kind == GlobalShortcutStatus::Kind::active; }
    void uninstall() override { events_.uninstall(); }
    void setCancellationEnabled(bool enabled) override { events_.setCancellation(enabled ? onCancel_ : nullptr); }
    void captureEnded() override { events_.captureEnded(); }
    std::optional<GlobalShortcutStatus> routeStatus() const override { return events_.status(); }

private:
    ShortcutEvents& events_;
    std::function<void()> onCancel_;
};

}  // namespace vantoril::app
