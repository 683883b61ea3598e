// The shortcut's upkeep over a Wayland road (the command a compositor
// binding runs): the store shows what to add until the command is heard,
// never reinstalls behind the user's back, and the command starts the capture.

#include <gtest/gtest.h>

#include "app/hotkey/command_shortcut.h"
#include "store_harness.h"

namespace {

using namespace store_test;
using app::GlobalShortcutStatus;

class WaylandShortcutUpkeepTest : public ::testing::Test {
protected:
    app::CommandShortcut command{
        [](const app::GlobalShortcut& shortcut) { return "add a binding for " + shortcut.displayText(); },
        "your sway key binding"};
    app::ShortcutEventsAdapter adapter{command};
    int presses = 0, releases = 0;
    StoreHarness h;
    app::AppStore& store = h.build([this](app::AppStoreDependencies& deps) {
        deps.hotkeyMonitor = &adapter;
        deps.beginFromHotkey = [this] { ++presses; };
        deps.endFromHotkey = [this] { ++releases; };
    });
    WaylandShortcutUpkeepTest() {
        command.onStatusChanged = [this] { store.refreshGlobalShortcutStatus(); };
    }
    ~WaylandShortcutUpkeepTest() override {
        command.onStatusChanged = nullptr;
        h.destroyStore();
    }
};

TEST_F(WaylandShortcutUpkeepTest, ShowsTheBindingUntilTheCommandIsHeard) {
    store.installHotkeyMonitor();
    const GlobalShortcutStatus& waiting = store.globalShortcutStatus();
    EXPECT_EQ(waiting.kind, GlobalShortcutStatus::Kind::needsBinding);
    EXPECT_EQ(waiting.reason, "add a binding for Ctrl+Alt+Space");
    ASSERT_NE(store.hotkeyRecoveryTask(), nullptr);

    // The loop only looks again: it never asks the desktop anew by itself.
    h.advanceSeconds(3);
    ASSERT_TRUE(h.runUntil([&] { return h.clock.pendingTimers() == 1; }));
    EXPECT_EQ(store.globalShortcutStatus().kind, GlobalShortcutStatus::Kind::needsBinding);

    command.receive(app::DictationCommand::press);
    EXPECT_EQ(store.globalShortcutStatus(), GlobalShortcutStatus::active("your sway key binding"));
    EXPECT_EQ(store.hotkeyRecoveryTask(), nullptr);
    command.receive(app::DictationCommand::press);
    command.receive(app::DictationCommand::release);
    ASSERT_TRUE(h.runUntil([&] { return presses == 1 && releases == 1; }));
}

}  // namespace
