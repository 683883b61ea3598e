// Keeping the global shortcut installed and wired to the capture entry
// points, publishing whether it works, and retrying until it does.

#include <utility>

#include "app/store/app_store.h"
#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "base/log/logger.h"
#include "app/store/store_logs.h"

namespace vantoril::app {

namespace {

constexpr auto kHotkeyRecoveryInterval = std::chrono::seconds(3);

core::DiagnosticHotkeyState hotkeyState(const GlobalShortcutStatus& status) {
    switch (status.kind) {
        case GlobalShortcutStatus::Kind::active: return core::DiagnosticHotkeyState::active;
        case GlobalShortcutStatus::Kind::unavailable:
        case GlobalShortcutStatus::Kind::needsBinding: return core::DiagnosticHotkeyState::tapUnavailable;
        case GlobalShortcutStatus::Kind::inactive: break;
    }
    return core::DiagnosticHotkeyState::accessibilityNotGranted;
}

}  // namespace

void AppStore::applyInteractionPreferences() {
    installHotkeyMonitor();
    if (deps_.configureRecordingPanel) deps_.configureRecordingPanel();
}

void AppStore::installHotkeyMonitor() {
    // The shortcut recorder owns the keyboard until it finishes.
    if (isRecordingShortcut()) return;
    if (!deps_.hotkeyMonitor) return;
    // The monitor calls from its own thread: hand each press over to ours.
    // The handlers may outlive the store (the monitor releases a held key
    // when it goes), so they reach only the executor, which outlives both,
    // and touch the store only once its lifetime says it is still there.
    auto onGui = [this, life = lifetime(),
                  &executor = deps_.executor](std::function<void()> AppStoreDependencies::*entry) {
        return [this, life, entry, &executor] {
            executor.post([this, life, entry] {
                if (!life.expired() && deps_.*entry) (deps_.*entry)();
            });
        };
    };
    deps_.hotkeyMonitor->install(preferences().globalShortcut(), onGui(&AppStoreDependencies::beginFromHotkey),
                                 onGui(&AppStoreDependencies::endFromHotkey),
                                 onGui(&AppStoreDependencies::cancelCapture));
    // A reinstall during a capture (or a stall) keeps Escape cancelling it.
    updateEscapeCancellation();
    refreshGlobalShortcutStatus();
}

bool AppStore::accessibilityGranted() const {
    return deps_.permissions && deps_.permissions->accessibility() == PermissionState::granted;
}

void AppStore::refreshGlobalShortcutStatus() {
    GlobalShortcutStatus status = GlobalShortcutStatus::active();
    // A Wayland road knows its own state; X11 depends on the permission.
    std::optional<GlobalShortcutStatus> routed =
        deps_.hotkeyMonitor ? deps_.hotkeyMonitor->routeStatus() : std::nullopt;
    if (routed) {
        status = std::move(*routed);
    } else if (!deps_.hotkeyMonitor || !deps_.hotkeyMonitor->isGlobalTapInstalled()) {
        if (accessibilityGranted()) {
            status = GlobalShortcutStatus::unavailable(
                deps_.hotkeyMonitor ? deps_.hotkeyMonitor->unavailableReason().value_or("") : std::string());
        } else {
            status = GlobalShortcutStatus::inactive(deps_.permissions ? deps_.permissions->accessibilityDiagnosis()
                                                                      : AccessibilityGrantDiagnosis::neverGranted);
        }
    }
    // Heard, but another application gets the keys too: never "allowed".
    if (status.kind == GlobalShortcutStatus::Kind::active && deps_.hotkeyMonitor) {
        if (std::optional<std::string> refused = deps_.hotkeyMonitor->refusedGrabReason())
            status = GlobalShortcutStatus::unavailable(std::move(*refused));
    }
    if (status != globalShortcutStatus()) {
        globalShortcutStatus_.assign(status, observation_);
        lifecycleLog().notice("Global shortcut {}", status.logDescription());
        deps_.diagnostics.log(core::diagnostic_events::HotkeyStatus{hotkeyState(status)});
    }
    if (status.kind != GlobalShortcutStatus::Kind::active) {
        scheduleHotkeyRecovery();
        return;
    }
    if (const auto& task = hotkeyRecoveryTask()) task->cancel();
    hotkeyRecoveryTask_.assign(nullptr, observation_);
}

void AppStore::scheduleHotkeyRecovery() {
    if (hotkeyRecoveryTask()) return;  // one loop at a time
    hotkeyRecoveryTask_.assign(startTask(runHotkeyRecovery(lifetime())), observation_);
}

base::Async<void> AppStore::runHotkeyRecovery(StoreLifetime life) {
    while (!life.expired() && !base::isCancelled()) {
        try {
            co_await base::sleepAsync(kHotkeyRecoveryInterval, deps_.sleepClock);
        } catch (const base::CancellationError&) {
            co_return;
        }
        if (life.expired() || base::isCancelled()) co_return;
        auto refresh = refreshPermissionsNow();
        co_await refresh;
        if (life.expired() || base::isCancelled()) co_return;
        // A Wayland road changes on its own (the desktop answers, the user
        // adds a binding); asking the desktop again is the user's Retry.
        if (deps_.hotkeyMonitor && deps_.hotkeyMonitor->routeStatus()) {
            hotkeyRecoveryTask_.assign(nullptr, observation_);
            refreshGlobalShortcutStatus();
            co_return;
        }
        if (accessibilityGranted()) {
            // A tap that still fails starts a new loop from the refresh.
            hotkeyRecoveryTask_.assign(nullptr, observation_);
            installHotkeyMonitor();
            co_return;
        }
    }
}

void AppStore::repairAccessibility() { startTask(runAccessibilityRepair(lifetime())); }

base::Async<void> AppStore::runAccessibilityRepair(StoreLifetime life) {
    if (life.expired()) co_return;
    PermissionCenter* permissions = deps_.permissions;
    bool reset = false;
    if (permissions) {
        auto resetGrant = permissions->resetAccessibilityGrant();
        reset = co_await resetGrant;
        if (life.expired()) co_return;
        permissions->requestAccessibility(true);
        permissions->openAccessibilitySettings();
    }
    const auto& shortcut = preferences().globalShortcut();
    const std::string text = shortcut.displayText();
    setNotice(
        (reset ? "Connecting to the X server again to re-enable " : "Vantoril needs an X11 session to re-enable ") +
        text);
    refreshGlobalShortcutStatus();
}

}  // namespace vantoril::app
