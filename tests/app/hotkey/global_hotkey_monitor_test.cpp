#include "app/hotkey/global_hotkey_monitor.h"

// gtest first: the X headers define None, which gtest also names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/x11/key_injector.h"
#include "support/x11/xvfb_server.h"

namespace {

using vantoril::app::GlobalHotkeyMonitor;
using vantoril::app::GlobalShortcut;
using vantoril::app::ShortcutModifiers;

// What the owner was told, in order: "press", "release", "cancel".
class Journal {
public:
    GlobalHotkeyMonitor::Handler note(std::string what) {
        return [this, what] {
            std::lock_guard lock(mutex_);
            entries_.push_back(what);
            changed_.notify_all();
        };
    }
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return entries_.size() >= count; });
        return entries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

class GlobalHotkeyMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(injector_.connected());
    }
    void key(KeySym keysym, bool down) { injector_.key(keysym, down); }
    void install(GlobalHotkeyMonitor& monitor, const GlobalShortcut& shortcut) {
        monitor.install(shortcut, journal_.note("press"), journal_.note("release"), journal_.note("cancel"));
        ASSERT_TRUE(monitor.isGlobalTapInstalled()) << monitor.unavailableReason().value_or("");
    }

    vantoril::testing::XvfbServer server_;
    vantoril::testing::KeyInjector injector_{server_.display()};
    Journal journal_;
};

TEST_F(GlobalHotkeyMonitorTest, HoldGivesOnePressAndOneReleaseDespiteAutoRepeat) {
    GlobalHotkeyMonitor monitor(server_.display());
    install(monitor, GlobalShortcut::defaultShortcut());
    key(XK_Alt_L, true);
    key(XK_space, true);
    key(XK_space, true);
    key(XK_space, true);
    key(XK_space, false);
    key(XK_Alt_L, false);
    key(XK_Shift_L, true);  // a later unrelated key proves nothing else was pending
    key(XK_a, true);
    key(XK_a, false);
    key(XK_Shift_L, false);
    EXPECT_EQ(journal_.waitFor(3), (std::vector<std::string>{"press", "release"}));
}

TEST_F(GlobalHotkeyMonitorTest, TwoTapsGiveOneStartAndOneStopToAToggleOwner) {
    GlobalHotkeyMonitor monitor(server_.display());
    install(monitor, GlobalShortcut{0, "A", ShortcutModifiers{ShortcutModifiers::shift}});
    for (int tap = 0; tap < 2; ++tap) {
        key(XK_Shift_L, true);
        key(XK_a, true);
        key(XK_a, false);
        key(XK_Shift_L, false);
    }
    auto entries = journal_.waitFor(4);
    // A toggle owner starts on the first press and stops on the second.
    std::vector<std::string> presses;
    for (const auto& e : entries)
        if (e == "press") presses.push_back(e);
    EXPECT_EQ(presses.size(), 2u);
    EXPECT_EQ(entries, (std::vector<std::string>{"press", "release", "press", "release"}));
}

TEST_F(GlobalHotkeyMonitorTest, LettingGoOfTheModifierEndsThePressAndEscapeCancelsOnlyWhenEnabled) {
    GlobalHotkeyMonitor monitor(server_.display());
    install(monitor, GlobalShortcut::defaultShortcut());
    key(XK_Escape, true);
    key(XK_Escape, false);
    key(XK_Alt_L, true);
    key(XK_space, true);
    // Events arrive in order, so once the press is reported the Escape
    // before it has been judged with cancellation off.
    ASSERT_EQ(journal_.waitFor(1), std::vector<std::string>{"press"});
    monitor.setCancellationEnabled(true);
    key(XK_Alt_L, false);
    key(XK_Escape, true);
    key(XK_Escape, true);
    key(XK_Escape, false);
    key(XK_space, false);
    EXPECT_EQ(journal_.waitFor(3), (std::vector<std::string>{"press", "release", "cancel"}));
}

TEST_F(GlobalHotkeyMonitorTest, UninstallDuringAPressReleasesOnce) {
    GlobalHotkeyMonitor monitor(server_.display());
    install(monitor, GlobalShortcut::defaultShortcut());
    key(XK_Alt_L, true);
    key(XK_space, true);
    ASSERT_EQ(journal_.waitFor(1), std::vector<std::string>{"press"});
    monitor.uninstall();
    EXPECT_FALSE(monitor.isGlobalTapInstalled());
    EXPECT_EQ(journal_.waitFor(2), (std::vector<std::string>{"press", "release"}));
    key(XK_space, false);
    key(XK_Alt_L, false);
}

TEST(GlobalHotkeyMonitorUnavailable, WithoutAnX11DisplayItSaysWhy) {
    GlobalHotkeyMonitor monitor(":987654");
    monitor.install(GlobalShortcut::defaultShortcut(), {}, {}, {});
    EXPECT_FALSE(monitor.isGlobalTapInstalled());
    EXPECT_EQ(monitor.unavailableReason(), "The global shortcut is unavailable: the X server could not be reached");
}

}  // namespace
