// The release watch over a real compositor (headless sway) whose binding
// keeps Control+F9's press from every client, with keys held and let go on
// one keyboard of the seat.
#include "app/session/held_shortcut_grab.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/wayland/held_key_grab.h"
#include "support/common/poll.h"
#include "support/wayland/headless_sway.h"
#include "support/wayland/seat_keyboard.h"
#include "support/wayland/wayland_relay.h"

namespace {

using vantoril::app::GlobalShortcut;
using vantoril::app::HeldShortcutGrab;
using vantoril::app::ShortcutModifiers;

constexpr std::uint32_t kControlKey = 0xffe3, kF9Key = 0xffc6, kOtherKey = 'a';
const GlobalShortcut kShortcut{101, "F9", {ShortcutModifiers::control}};

class HeldShortcutGrabTest : public testing::Test {
protected:
    void SetUp() override {
        if (sway_.unavailableReason()) GTEST_SKIP() << *sway_.unavailableReason();
        keyboard_ = std::make_unique<vantoril::testing::SeatKeyboard>(sway_.socket());
    }

    void holdShortcut() {
        keyboard_->press(kControlKey);
        keyboard_->press(kF9Key);
    }
    void letGoOfShortcut() {
        keyboard_->release(kF9Key);
        keyboard_->release(kControlKey);
    }
    // One input method serves the seat: a grab of our own can be made once
    // the watch has let go of its grab.
    bool keyboardFree() {
        try {
            platform::wayland::HeldKeyGrab probe(sway_.socket(), kF9Key);
            return true;
        } catch (const platform::wayland::WaylandError&) {
            return false;
        }
    }

    vantoril::testing::HeadlessSway sway_{"bindsym --no-repeat Ctrl+F9 nop held"};
    std::unique_ptr<vantoril::testing::SeatKeyboard> keyboard_;
    std::atomic<int> releases_ = 0;
};

TEST_F(HeldShortcutGrabTest, EachWatchReportsItsShortcutsReleaseOnceAndLetsTheKeyboardGo) {
    int unavailable = 0;
    HeldShortcutGrab grab(sway_.socket(), [&](const std::string&) { ++unavailable; });
    for (int hold = 0; hold < 2; ++hold) {
        SCOPED_TRACE(hold);
        holdShortcut();
        grab.watch(kShortcut, [this] { ++releases_; });
        keyboard_->press(kOtherKey);
        keyboard_->release(kOtherKey);
        letGoOfShortcut();
        EXPECT_TRUE(test_support::pollUntil([&] { return releases_ == hold + 1; })) << "the release went unseen";
        EXPECT_TRUE(test_support::pollUntil([&] { return keyboardFree(); })) << "the grab was kept";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(releases_, 2);
    EXPECT_EQ(unavailable, 0);
}

TEST_F(HeldShortcutGrabTest, AStoppedWatchLetsTheKeyboardGoAndReportsNothing) {
    HeldShortcutGrab grab(sway_.socket(), nullptr);
    holdShortcut();
    grab.watch(kShortcut, [this] { ++releases_; });
    EXPECT_FALSE(keyboardFree());
    grab.stop();
    EXPECT_TRUE(test_support::pollUntil([&] { return keyboardFree(); }));
    letGoOfShortcut();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(releases_, 0);
}

// The end of a watch returns only once the compositor has let the keyboard
// go, so keys sent from then on (the paste keys) reach the window in front:
// here the grab's release waits in a relay, as behind a busy compositor.
TEST_F(HeldShortcutGrabTest, AStoppedWatchReturnsOnlyOnceTheKeyboardIsBack) {
    vantoril::testing::WaylandRelay relay(sway_.socket());
    HeldShortcutGrab grab(relay.socket(), nullptr);
    holdShortcut();
    grab.watch(kShortcut, [this] { ++releases_; });
    relay.holdRequestsAfterNextEvent();
    keyboard_->press(kOtherKey);  // an event for the grab; its requests wait from then on
    keyboard_->release(kOtherKey);
    std::atomic<bool> stopped = false;
    std::thread stopper([&] {
        grab.stop();
        stopped = true;
    });
    ASSERT_TRUE(test_support::pollUntil([&] { return relay.holdingRequests(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped) << "the watch ended while its grab still held the keyboard";
    relay.releaseRequests();
    stopper.join();
    EXPECT_TRUE(keyboardFree());
    letGoOfShortcut();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(releases_, 0);
}

TEST_F(HeldShortcutGrabTest, AKeyboardServedByAnotherInputMethodIsReportedOnce) {
    platform::wayland::HeldKeyGrab other(sway_.socket(), kF9Key);
    std::atomic<int> unavailable = 0;
    std::string reason;
    HeldShortcutGrab grab(sway_.socket(), [&](const std::string& why) {
        reason = why;
        ++unavailable;
    });
    for (int hold = 0; hold < 2; ++hold) {
        holdShortcut();
        grab.watch(kShortcut, [this] { ++releases_; });
        letGoOfShortcut();
    }
    EXPECT_EQ(unavailable, 1);
    EXPECT_EQ(reason, "Another input method serves the keyboard");
    EXPECT_EQ(releases_, 0);
}

// A grab that saw its key go up reports it only when its watch is still
// the one in force: a newer press's watch, begun while the old grab was
// letting the keyboard go (its requests held back in a relay, as behind a
// busy compositor), is ended by its own key alone.
TEST_F(HeldShortcutGrabTest, AnOlderWatchsReleaseEndsNoNewerWatch) {
    vantoril::testing::WaylandRelay relay(sway_.socket());
    auto grab = std::make_unique<HeldShortcutGrab>(relay.socket(), nullptr);
    std::atomic<int> newerReleases = 0;
    holdShortcut();
    grab->watch(kShortcut, [this] { ++releases_; });
    relay.holdRequestsAfterNextEvent();
    keyboard_->release(kF9Key);
    // The old grab saw its key go up and waits to let the keyboard go.
    ASSERT_TRUE(test_support::pollUntil([&] { return relay.holdingRequests(); }));
    std::thread newer([&] { grab->watch(kShortcut, [&] { ++newerReleases; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    relay.releaseRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int reported = newerReleases;
    EXPECT_EQ(reported, 0) << "the older grab's report ended the newer watch";
    EXPECT_EQ(releases_, 0) << "a watch in place of another reported for it";
    // A report taken for the newer watch also leaves it waiting for a grab
    // that never comes: only the end of the watcher lets it return.
    if (reported != 0) grab.reset();
    newer.join();
    if (reported != 0) return;
    // The newer watch still hears its own key.
    keyboard_->press(kF9Key);
    letGoOfShortcut();
    EXPECT_TRUE(test_support::pollUntil([&] { return newerReleases == 1; }));
}

// With sway's lines as the application writes them, the release binding
// takes the key's release: a watch reports nothing of it, nor of a tap made
// while it watches (the tap's binding commands end the press in force). It
// says whether it saw the shortcut held as it began: a hold's press, not a
// tap's press that came after the key went up.
TEST(HeldShortcutGrabOnSwaysLines, AWatchSaysWhetherTheShortcutWasHeldAndLeavesTheReleaseToItsBinding) {
    vantoril::testing::HeadlessSway sway(
        "bindsym --no-repeat Ctrl+F9 nop pressed\nbindsym --release Ctrl+F9 nop released");
    if (sway.unavailableReason()) GTEST_SKIP() << *sway.unavailableReason();
    vantoril::testing::SeatKeyboard keyboard(sway.socket());
    std::atomic<int> releases = 0;
    HeldShortcutGrab grab(sway.socket(), nullptr);
    auto tap = [&] {
        keyboard.press(kControlKey);
        keyboard.press(kF9Key);
        keyboard.release(kF9Key);
        keyboard.release(kControlKey);
    };

    keyboard.press(kControlKey);
    keyboard.press(kF9Key);
    EXPECT_TRUE(grab.watch(kShortcut, [&] { ++releases; })) << "the held shortcut was not seen held";
    const GlobalShortcut withAlt{101, "F9", {ShortcutModifiers::control | ShortcutModifiers::option}};
    EXPECT_FALSE(grab.watch(withAlt, [&] { ++releases; })) << "a modifier that is not down was seen held";
    EXPECT_TRUE(grab.watch(kShortcut, [&] { ++releases; }));
    keyboard.release(kF9Key);
    keyboard.release(kControlKey);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(releases, 0) << "the release binding's key reached the grab";

    tap();
    EXPECT_FALSE(grab.watch(kShortcut, [&] { ++releases; })) << "a tap's late press was seen held";
    tap();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(releases, 0) << "a tap during the watch reached the grab";
    grab.stop();
}

}  // namespace
