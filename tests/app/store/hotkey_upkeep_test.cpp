// The shortcut's upkeep over the real hotkey monitor on a private X server:
// status, the 3 s recovery loop, and the shortcut reaching the capture.

#include <X11/keysym.h>

#include <atomic>

#include <gtest/gtest.h>

#include "app/hotkey/global_hotkey_monitor.h"
#include "app/system/permission_center.h"
#include "store_harness.h"
#include "support/x11/key_injector.h"
#include "support/x11/xvfb_server.h"

// Last: Xlib's macros (None, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace {

using namespace store_test;
using app::GlobalShortcutStatus;
using HotkeyState = core::DiagnosticHotkeyState;
namespace ev = core::diagnostic_events;

class HotkeyUpkeepTest : public ::testing::Test {
protected:
    vantoril::testing::XvfbServer server;
    StoreHarness h;
    app::GlobalHotkeyMonitor monitor{server.display()};
    app::GlobalHotkeyMonitorAdapter adapter{monitor};
    // The real permission centre; its Accessibility probe answers as the
    // test says and counts how often it was asked (on the refresh's thread).
    std::atomic<bool> granted{false};
    std::atomic<int> probes{0};
    std::vector<std::string> openedSettings;
    app::PermissionCenter permissions{h.defaults,
                                      [this] {
                                          ++probes;
                                          return granted.load();
                                      },
                                      [] { return app::MicrophoneAccess::available; },
                                      "build-1",
                                      "app.vantoril.Vantoril",
                                      [this](const std::string& address) { openedSettings.push_back(address); }};
    int presses = 0;
    app::AppStore& store = h.build([this](app::AppStoreDependencies& deps) {
        deps.hotkeyMonitor = &adapter;
        deps.permissions = &permissions;
        deps.beginFromHotkey = [this] { ++presses; };
    });
    ~HotkeyUpkeepTest() override { h.destroyStore(); }

    std::vector<HotkeyState> states() {
        std::vector<HotkeyState> found;
        for (auto& event : h.events<ev::HotkeyStatus>()) found.push_back(event.state);
        return found;
    }
};

TEST_F(HotkeyUpkeepTest, AnInstalledShortcutIsActiveAndReachesTheCapture) {
    ASSERT_FALSE(server.display().empty());
    store.installHotkeyMonitor();
    EXPECT_EQ(store.globalShortcutStatus(), GlobalShortcutStatus::active());
    EXPECT_EQ(store.hotkeyRecoveryTask(), nullptr);
    EXPECT_TRUE(states().empty());  // unchanged: nothing to report

    vantoril::testing::KeyInjector keys(server.display());  // the default, Ctrl+Alt+Space
    keys.key(XK_Control_L, true);
    keys.key(XK_Alt_L, true);
    keys.key(XK_space, true);
    keys.key(XK_space, false);
    keys.key(XK_Alt_L, false);
    keys.key(XK_Control_L, false);
    EXPECT_TRUE(h.runUntil([&] { return presses == 1; }));
}

// Another client holds the shortcut (as openbox does Alt+Space for its window
// menu): the shortcut is heard, but the user is told, in the monitor's words,
// that it is not theirs alone; never "allowed".
TEST_F(HotkeyUpkeepTest, AShortcutAnotherClientReservesIsShownWithTheMonitorsReason) {
    ASSERT_FALSE(server.display().empty());
    granted = true;
    permissions.refresh();
    Display* windowManager = XOpenDisplay(server.display().c_str());
    ASSERT_NE(windowManager, nullptr);
    XGrabKey(windowManager, XKeysymToKeycode(windowManager, XK_space), ControlMask | Mod1Mask,
             DefaultRootWindow(windowManager), True, GrabModeAsync, GrabModeAsync);
    XSync(windowManager, False);
    store.installHotkeyMonitor();
    const GlobalShortcutStatus status = store.globalShortcutStatus();
    EXPECT_EQ(status.kind, GlobalShortcutStatus::Kind::unavailable);
    EXPECT_EQ(status.reason, monitor.refusedGrabReason().value_or("(none)"));
    const auto shown = app::GlobalShortcutStatusPresentation::make(status, "Ctrl+Alt+Space");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->detail, status.reason);
    EXPECT_EQ(states(), std::vector{HotkeyState::tapUnavailable});
    XCloseDisplay(windowManager);
}

TEST_F(HotkeyUpkeepTest, AFailingTapIsRetriedEveryThreeSecondsUntilItWorks) {
    granted = true;
    server.kill();
    permissions.refresh();
    store.installHotkeyMonitor();
    // The monitor's own reason reaches the status.
    const GlobalShortcutStatus unreachable =
        GlobalShortcutStatus::unavailable("The global shortcut is unavailable: the X server could not be reached");
    EXPECT_EQ(store.globalShortcutStatus(), unreachable);
    EXPECT_EQ(states(), std::vector{HotkeyState::tapUnavailable});
    ASSERT_NE(store.hotkeyRecoveryTask(), nullptr);

    const int before = probes;
    h.advanceSeconds(3);
    // The probe runs off the GUI thread; then a new loop sleeps again.
    ASSERT_TRUE(h.runUntil([&] { return probes == before + 1 && h.clock.pendingTimers() == 1; }));
    EXPECT_EQ(store.globalShortcutStatus(), unreachable);
    EXPECT_EQ(states().size(), 1u);  // unchanged: no second report
    ASSERT_NE(store.hotkeyRecoveryTask(), nullptr);

    ASSERT_TRUE(server.restart());
    h.advanceSeconds(3);
    ASSERT_TRUE(h.runUntil([&] { return store.hotkeyRecoveryTask() == nullptr; }));
    EXPECT_EQ(store.globalShortcutStatus(), GlobalShortcutStatus::active());
    EXPECT_EQ(states(), (std::vector{HotkeyState::tapUnavailable, HotkeyState::active}));
    EXPECT_EQ(store.hotkeyRecoveryTask(), nullptr);
}

TEST_F(HotkeyUpkeepTest, WithoutThePermissionTheLoopWaitsForTheGrant) {
    server.kill();
    store.installHotkeyMonitor();
    EXPECT_EQ(store.globalShortcutStatus(),
              GlobalShortcutStatus::inactive(app::AccessibilityGrantDiagnosis::neverGranted));
    EXPECT_EQ(states(), std::vector{HotkeyState::accessibilityNotGranted});
    const int before = probes;
    for (int i = 0; i < 3; ++i) {
        h.advanceSeconds(3);
        ASSERT_TRUE(h.runUntil([&] { return probes == before + i + 1 && h.clock.pendingTimers() == 1; }));
    }
    EXPECT_EQ(states().size(), 1u);

    // A refresh with the status unchanged keeps the one loop running.
    auto loop = store.hotkeyRecoveryTask();
    store.refreshGlobalShortcutStatus();
    EXPECT_EQ(store.hotkeyRecoveryTask(), loop);
}

TEST_F(HotkeyUpkeepTest, TheShortcutRecorderKeepsTheMonitorAlone) {
    store.setRecordingShortcut(true);
    store.installHotkeyMonitor();
    EXPECT_FALSE(monitor.isGlobalTapInstalled());
    EXPECT_EQ(store.hotkeyRecoveryTask(), nullptr);
}

TEST_F(HotkeyUpkeepTest, RepairPromptsOpensTheSettingsAndNamesTheShortcut) {
    server.kill();
    const int before = probes;
    store.repairAccessibility();
    ASSERT_TRUE(h.runUntil([&] { return store.notice().has_value(); }));
    const auto& shortcut = h.preferences.globalShortcut();
    EXPECT_EQ(*store.notice(), "Vantoril needs an X11 session to re-enable " + shortcut.displayText());
    EXPECT_GT(probes, before);  // the request asked again
    EXPECT_EQ(openedSettings, std::vector<std::string>{"universal-access"});
    EXPECT_NE(store.hotkeyRecoveryTask(), nullptr);
}

}  // namespace
