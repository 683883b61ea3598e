#pragma once
// What the store's hotkey upkeep uses: the global hotkey monitor and the
// input permission ("Accessibility") of the permission centre. On X11 the
// permission means the display with XInput2 and XTEST is reachable; no
// tool resets a stale grant, so resetGrant() answers false there.

#include <functional>

#include "app/hotkey/global_hotkey_monitor.h"
#include "app/models/global_shortcut.h"
#include "app/models/global_shortcut_status.h"

namespace vantoril::app {

class HotkeyMonitoring {
public:
    virtual ~HotkeyMonitoring() = default;
    virtual void install(const GlobalShortcut& shortcut, std::function<void()> onPress, std::function<void()> onRelease,
                         std::function<void()> onCancel) = 0;
    virtual bool isGlobalTapInstalled() const = 0;
    // Under the press state's lock; false also forgets a held Escape.
    virtual void setCancellationEnabled(bool enabled) = 0;
};

class GlobalHotkeyMonitorAdapter final : public HotkeyMonitoring {
public:
    explicit GlobalHotkeyMonitorAdapter(GlobalHotkeyMonitor& monitor) : monitor_(monitor) {}
    void install(const GlobalShortcut& shortcut, std::function<void()> onPress, std::function<void()> onRelease,
                 std::function<void()> onCancel) override {
        monitor_.install(shortcut, std::move(onPress), std::move(onRelease), std::move(onCancel));
    }
    bool isGlobalTapInstalled() const override { return monitor_.isGlobalTapInstalled(); }
    void setCancellationEnabled(bool enabled) override { monitor_.setCancellationEnabled(enabled); }

private:
    GlobalHotkeyMonitor& monitor_;
};

class AccessibilityPermission {
public:
    virtual ~AccessibilityPermission() = default;
    virtual bool isGranted() const = 0;
    virtual AccessibilityGrantDiagnosis diagnosis() const = 0;
    // Reads the permission states again.
    virtual void refresh() = 0;
    // Removes a stale grant; true when that worked. May block.
    virtual bool resetGrant() = 0;
    virtual void request(bool prompt) = 0;
    virtual void openSettings() = 0;
};

}  // namespace vantoril::app
