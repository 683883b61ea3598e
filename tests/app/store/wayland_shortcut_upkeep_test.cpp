// The shortcut's upkeep over a Wayland road (the command a compositor
// binding runs): the store shows what to add until the command for its
// shortcut is heard, never reinstalls behind the user's back, and the
// command starts the capture; a command of an earlier shortcut's binding
// is refused with a notice.

#include <gtest/gtest.h>

#include "app/hotkey/command_shortcut.h"
#include "store_harness.h"

namespace {

using namespace store_test;
using app::GlobalShortcutStatus;

// The shortcut's display text is what ties a command to its binding, so each test passes the text
// the binding was made for.
app::DictationRequest request(app::DictationCommand command, const std::string& shortcut) {
    return {command, std::nullopt, shortcut};
}

class WaylandShortcutUpkeepTest : public ::testing::Test {
protected:
    // The first function's text comes back as the status reason while the binding is awaited, and
    // the last string is the label of the active status.
    app::CommandShortcut command{app::CommandShortcutTexts{
        [](const app::GlobalShortcut& shortcut) { return "add a binding for " + shortcut.displayText(); },
        [](const app::GlobalShortcut& shortcut) { return std::optional<std::string>(shortcut.displayText()); },
        "your sway key binding"}};
    app::ShortcutEventsAdapter adapter{command};
    int presses = 0, releases = 0;
    StoreHarness h;
    // The build runs while members are being initialised, so everything its function captures is
    // declared above this line. The callbacks that use store are attached afterwards, in the
    // constructor body, once the reference is bound.
    app::AppStore& store = h.build([this](app::AppStoreDependencies& deps) {
        deps.hotkeyMonitor = &adapter;
        deps.beginFromHotkey = [this] { ++presses; };
        deps.endFromHotkey = [this] { ++releases; };
    });
    WaylandShortcutUpkeepTest() {
        command.onStatusChanged = [this] { store.refreshGlobalShortcutStatus(); };
        command.onNotice = [this](const std::string& notice) { store.setNotice(notice); };
    }
    ~WaylandShortcutUpkeepTest() override {
        // Both callbacks reach into the store, and command outlives it, so they are detached
        // before the store is destroyed.
        command.onStatusChanged = nullptr;
        command.onNotice = nullptr;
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
    // One pending timer means the loop has made its pass and is waiting again, so the status
    // checked next is the one after that pass.
    ASSERT_TRUE(h.runUntil([&] { return h.clock.pendingTimers() == 1; }));
    EXPECT_EQ(store.globalShortcutStatus().kind, GlobalShortcutStatus::Kind::needsBinding);

    // A single press does two things: it proves that the binding works, which ends the recovery
    // task, and it starts the capture.
    command.receive(request(app::DictationCommand::press, "Ctrl+Alt+Space"));
    EXPECT_EQ(store.globalShortcutStatus(), GlobalShortcutStatus::active("your sway key binding"));
    EXPECT_EQ(store.hotkeyRecoveryTask(), nullptr);
    // This press arrives with no release since the last one, as a held key would repeat it, so it
    // starts nothing: two presses and one release give presses 1 and releases 1.
    command.receive(request(app::DictationCommand::press, "Ctrl+Alt+Space"));
    command.receive(request(app::DictationCommand::release, "Ctrl+Alt+Space"));
    ASSERT_TRUE(h.runUntil([&] { return presses == 1 && releases == 1; }));
}

TEST_F(WaylandShortcutUpkeepTest, AnotherShortcutAsksForItsBindingAndRefusesTheOldOne) {
    store.installHotkeyMonitor();
    command.receive(request(app::DictationCommand::press, "Ctrl+Alt+Space"));
    command.receive(request(app::DictationCommand::release, "Ctrl+Alt+Space"));
    ASSERT_EQ(store.globalShortcutStatus().kind, GlobalShortcutStatus::Kind::active);

    const app::GlobalShortcut other{2, "D", {app::ShortcutModifiers::command}};
    // Changing the preference is followed by a new install, after which the active status earned
    // by the old shortcut no longer counts and the new one must be heard for itself.
    store.preferences().setGlobalShortcut(other);
    store.installHotkeyMonitor();
    EXPECT_EQ(store.globalShortcutStatus(),
              GlobalShortcutStatus::needsBinding("add a binding for " + other.displayText(), "your sway key binding"));
    command.receive(request(app::DictationCommand::press, "Ctrl+Alt+Space"));
    ASSERT_TRUE(store.notice());
    EXPECT_NE(store.notice()->find("A key binding for Ctrl+Alt+Space ran Vantoril"), std::string::npos);
    command.receive(request(app::DictationCommand::press, other.displayText()));
    EXPECT_EQ(store.globalShortcutStatus(), GlobalShortcutStatus::active("your sway key binding"));
    // Counted presses are the first one and the one for the new shortcut, which makes 2. Had the
    // refused command started a capture, there would be 3.
    ASSERT_TRUE(h.runUntil([&] { return presses == 2 && releases == 1; }));
}

}  // namespace
