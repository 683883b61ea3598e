#include "app/hotkey/global_hotkey_monitor.h"

// gtest first: the X headers define None, which gtest also names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/x11/key_injector.h"
#include "support/x11/xvfb_server.h"

namespace {

using vantoril::app::GlobalHotkeyMonitor;
using vantoril::app::GlobalHotkeyMonitorOptions;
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

// A focused window of another client: what the user's application would see.
class FocusedWindow {
public:
    explicit FocusedWindow(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        Window root = DefaultRootWindow(display_);
        window_ = XCreateSimpleWindow(display_, root, 0, 0, 100, 100, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        for (XEvent event;;) {
            XNextEvent(display_, &event);
            if (event.type == MapNotify) break;
        }
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    ~FocusedWindow() { XCloseDisplay(display_); }

    // The keysyms of the key presses received until `last` arrives.
    std::multiset<KeySym> pressesUntil(KeySym last) {
        std::multiset<KeySym> seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != KeyPress) continue;
                KeySym keysym = XLookupKeysym(&event.xkey, 0);
                if (keysym == last) return seen;
                seen.insert(keysym);
            }
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, 50);
        }
        ADD_FAILURE() << "the window never received the closing key";
        return seen;
    }

private:
    Display* display_;
    Window window_;
};

const GlobalShortcut kAltSpace{49, "Space", ShortcutModifiers{ShortcutModifiers::option}};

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
    install(monitor, GlobalShortcut::defaultShortcut());  // Ctrl+Alt+Space
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_space, true);
    key(XK_space, true);
    key(XK_space, true);
    key(XK_space, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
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
    install(monitor, kAltSpace);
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

TEST_F(GlobalHotkeyMonitorTest, AHandlerMaySwitchCancellationOnItsOwnThread) {
    GlobalHotkeyMonitor monitor(server_.display());
    monitor.install(
        kAltSpace,
        [&] {
            monitor.setCancellationEnabled(true);  // as an owner that starts a capture at once
            journal_.note("press")();
        },
        journal_.note("release"), journal_.note("cancel"));
    key(XK_Alt_L, true);
    key(XK_space, true);
    ASSERT_EQ(journal_.waitFor(1), std::vector<std::string>{"press"});
    key(XK_Escape, true);
    key(XK_Escape, false);
    EXPECT_EQ(journal_.waitFor(2), (std::vector<std::string>{"press", "cancel"}));
    key(XK_space, false);
    key(XK_Alt_L, false);
}

// Quitting while the shortcut is held is no key-up: the owner must not stop
// (and maybe throw away) a capture because the listener went.
TEST_F(GlobalHotkeyMonitorTest, UninstallDuringAPressTellsTheOwnerNothing) {
    {
        GlobalHotkeyMonitor monitor(server_.display());
        install(monitor, kAltSpace);
        key(XK_Alt_L, true);
        key(XK_space, true);
        ASSERT_EQ(journal_.waitFor(1), std::vector<std::string>{"press"});
        monitor.uninstall();
        EXPECT_FALSE(monitor.isGlobalTapInstalled());
    }  // nor does the monitor's end
    key(XK_space, false);
    key(XK_Alt_L, false);
    EXPECT_EQ(journal_.waitFor(2), std::vector<std::string>{"press"});
}

// Installing the shortcut that is already installed only swaps the handlers
// (a press goes on, its key-up reaches the new ones); another shortcut
// replaces the listener and ends the press with the old release handler.
TEST_F(GlobalHotkeyMonitorTest, ReinstallingComparesTheShortcut) {
    GlobalHotkeyMonitor monitor(server_.display());
    install(monitor, kAltSpace);
    key(XK_Alt_L, true);
    key(XK_space, true);
    ASSERT_EQ(journal_.waitFor(1), std::vector<std::string>{"press"});
    Journal second;
    monitor.install(kAltSpace, second.note("press"), second.note("release"), second.note("cancel"));
    key(XK_space, false);
    EXPECT_EQ(second.waitFor(1), std::vector<std::string>{"release"});
    key(XK_space, true);
    ASSERT_EQ(second.waitFor(2), (std::vector<std::string>{"release", "press"}));

    const GlobalShortcut other{0, "A", ShortcutModifiers{ShortcutModifiers::shift}};
    install(monitor, other);
    EXPECT_EQ(second.waitFor(3), (std::vector<std::string>{"release", "press", "release"}));
    key(XK_space, false);
    key(XK_Alt_L, false);
    key(XK_Shift_L, true);
    key(XK_a, true);
    key(XK_a, false);
    key(XK_Shift_L, false);
    EXPECT_EQ(journal_.waitFor(3), (std::vector<std::string>{"press", "press", "release"}));
}

// A window manager that binds the shortcut itself (openbox's Alt+Space window
// menu): the server refuses our reservation, and the monitor says so.
TEST_F(GlobalHotkeyMonitorTest, AShortcutAnotherClientReservesIsReportedWithTheReason) {
    Display* windowManager = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(windowManager, nullptr);
    const KeyCode space = XKeysymToKeycode(windowManager, XK_space);
    XGrabKey(windowManager, space, Mod1Mask, DefaultRootWindow(windowManager), True, GrabModeAsync, GrabModeAsync);
    XSync(windowManager, False);

    GlobalHotkeyMonitor monitor(server_.display());
    install(monitor, kAltSpace);
    const std::optional<std::string> reason = monitor.refusedGrabReason();
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->find("already uses this key combination"), std::string::npos) << *reason;
    // Heard all the same.
    key(XK_Alt_L, true);
    key(XK_space, true);
    EXPECT_EQ(journal_.waitFor(1), std::vector<std::string>{"press"});
    key(XK_space, false);
    key(XK_Alt_L, false);

    install(monitor, GlobalShortcut{0, "A", ShortcutModifiers{ShortcutModifiers::shift}});
    EXPECT_EQ(monitor.refusedGrabReason(), std::nullopt) << "a free shortcut is reserved";
    XCloseDisplay(windowManager);
}

TEST_F(GlobalHotkeyMonitorTest, TheShortcutIsSwallowedAndEscapeOnlyWhileCancelling) {
    GlobalHotkeyMonitor monitor(server_.display());
    install(monitor, kAltSpace);
    FocusedWindow target(server_.display());
    auto tap = [&](KeySym keysym) {
        key(keysym, true);
        key(keysym, false);
    };
    key(XK_Alt_L, true);
    tap(XK_space);
    key(XK_Alt_L, false);
    tap(XK_space);   // without Option it is an ordinary space
    tap(XK_Escape);  // cancelling is off: Escape belongs to the application
    // A second shortcut marks that the monitor, whose events arrive on their
    // own connection, has judged that Escape before cancelling is switched on.
    key(XK_Alt_L, true);
    tap(XK_space);
    key(XK_Alt_L, false);
    tap(XK_b);
    EXPECT_EQ(target.pressesUntil(XK_b), (std::multiset<KeySym>{XK_Alt_L, XK_Alt_L, XK_space, XK_Escape}));
    ASSERT_EQ(journal_.waitFor(4), (std::vector<std::string>{"press", "release", "press", "release"}));

    monitor.setCancellationEnabled(true);
    tap(XK_Escape);
    key(XK_Shift_L, true);
    tap(XK_Escape);
    key(XK_Shift_L, false);
    tap(XK_b);
    EXPECT_EQ(target.pressesUntil(XK_b), (std::multiset<KeySym>{XK_Shift_L}));
    EXPECT_EQ(journal_.waitFor(6),
              (std::vector<std::string>{"press", "release", "press", "release", "cancel", "cancel"}));

    monitor.setCancellationEnabled(false);
    tap(XK_Escape);
    tap(XK_b);
    EXPECT_EQ(target.pressesUntil(XK_b), (std::multiset<KeySym>{XK_Escape}));
    monitor.uninstall();
    key(XK_Alt_L, true);
    tap(XK_space);
    key(XK_Alt_L, false);
    tap(XK_b);
    EXPECT_EQ(target.pressesUntil(XK_b), (std::multiset<KeySym>{XK_Alt_L, XK_space})) << "uninstall frees the keys";
}

TEST_F(GlobalHotkeyMonitorTest, ModifierKeysAloneNeverPressAndLettingOneGoEndsThePress) {
    GlobalHotkeyMonitor monitor(server_.display());
    constexpr std::uint8_t kControlShift = ShortcutModifiers::control | ShortcutModifiers::shift;
    install(monitor, GlobalShortcut{0, "A", ShortcutModifiers{kControlShift}});
    // The shortcut's modifiers alone, in every order, are no press.
    key(XK_Control_L, true);
    key(XK_Shift_L, true);
    key(XK_Control_L, false);
    key(XK_Shift_L, false);
    key(XK_Shift_R, true);
    key(XK_Control_R, true);
    // Right-hand modifiers count like left-hand ones: this is the shortcut.
    key(XK_a, true);
    ASSERT_EQ(journal_.waitFor(1), std::vector<std::string>{"press"});
    key(XK_Super_L, true);  // an extra modifier keeps the press
    key(XK_Super_L, false);
    key(XK_Shift_R, false);  // a required one ends it, before the key is up
    key(XK_a, false);
    key(XK_Control_R, false);
    EXPECT_EQ(journal_.waitFor(3), (std::vector<std::string>{"press", "release"}));
}

// Waits until `done` holds, checking every 20 ms for at most `limit`.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(GlobalHotkeyMonitorRecovery, ALostServerReleasesThePressAndTheMonitorReconnects) {
    vantoril::testing::XvfbServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    Journal journal;
    GlobalHotkeyMonitorOptions options;
    options.environment = {server.display(), {}, {}};
    options.reconnectInterval = std::chrono::milliseconds(100);
    GlobalHotkeyMonitor monitor(options);
    monitor.install(kAltSpace, journal.note("press"), journal.note("release"), journal.note("cancel"));
    ASSERT_TRUE(monitor.isGlobalTapInstalled()) << monitor.unavailableReason().value_or("");
    {
        vantoril::testing::KeyInjector injector(server.display());
        injector.key(XK_Alt_L, true);
        injector.key(XK_space, true);
        ASSERT_EQ(journal.waitFor(1), std::vector<std::string>{"press"});
    }  // closed while the server lives: a client on a dead server would end the process

    server.kill();
    EXPECT_EQ(journal.waitFor(2), (std::vector<std::string>{"press", "release"})) << "the key-up went with the server";
    EXPECT_TRUE(eventually([&] { return !monitor.isGlobalTapInstalled(); }));
    EXPECT_EQ(monitor.unavailableReason(),
              "The global shortcut is unavailable: the connection to the X server was lost");

    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(eventually([&] { return monitor.isGlobalTapInstalled(); })) << "no reconnection";
    EXPECT_FALSE(monitor.unavailableReason());
    vantoril::testing::KeyInjector injector(server.display());
    injector.key(XK_Alt_L, true);
    injector.key(XK_space, true);
    injector.key(XK_space, false);
    injector.key(XK_Alt_L, false);
    EXPECT_EQ(journal.waitFor(4), (std::vector<std::string>{"press", "release", "press", "release"}));
    monitor.uninstall();
}

TEST(GlobalHotkeyMonitorUnavailable, AWaylandSessionWithoutX11SaysSoAndNeverRetries) {
    GlobalHotkeyMonitorOptions options;
    options.environment = {std::nullopt, "wayland-0", "wayland"};
    options.reconnectInterval = std::chrono::milliseconds(1);
    GlobalHotkeyMonitor monitor(options);
    monitor.install(GlobalShortcut::defaultShortcut(), {}, {}, {});
    EXPECT_FALSE(monitor.isGlobalTapInstalled());
    const std::string reason =
        "The global shortcut is unavailable: this is a Wayland session without X11, and Wayland lets no "
        "application listen to keys meant for others; sign in to an X11 session to use it";
    EXPECT_EQ(monitor.unavailableReason(), reason);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(monitor.unavailableReason(), reason) << "a retry replaced the reason";
}

TEST(GlobalHotkeyMonitorUnavailable, WithoutAnX11DisplayItSaysWhy) {
    GlobalHotkeyMonitor monitor(":987654");
    monitor.install(GlobalShortcut::defaultShortcut(), {}, {}, {});
    EXPECT_FALSE(monitor.isGlobalTapInstalled());
    EXPECT_EQ(monitor.unavailableReason(), "The global shortcut is unavailable: the X server could not be reached");
}

}  // namespace
