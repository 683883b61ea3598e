/*
 * Drives X11KeyMonitor from outside: a KeyInjector presses keys on a private Xvfb server while the
 * monitor reports to a Recorder, on which the test waits before comparing. The fixture supplies
 * the server and the injector; the test for an unreachable display needs neither and checks the
 * error text.
 */
#include "platform/x11/x11_key_monitor.h"

// gtest first: the X headers define None, which gtest also names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/key_translation.h"
#include "support/x11/key_injector.h"
#include "support/x11/xvfb_server.h"

namespace {

using namespace platform::x11;

// Collects monitor events and waits for a number of them.
class Recorder {
public:
    void operator()(const KeyMonitorEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    // Gives up after five seconds and returns whatever has arrived, so callers must check the size
    // before indexing. Events beyond count are returned too.
    std::vector<KeyMonitorEvent> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= count; });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<KeyMonitorEvent> events_;
};

class X11KeyMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(injector_.connected());
    }
    void key(KeySym keysym, bool down) { injector_.key(keysym, down); }

    // Declared before injector_, whose initializer reads the display name from it. Members are
    // destroyed in reverse, so the injector also goes before the server it talks to.
    vantoril::testing::XvfbServer server_;
    vantoril::testing::KeyInjector injector_{server_.display()};
};

TEST_F(X11KeyMonitorTest, HoldOfOptionSpaceReportsPressRepeatAndReleaseInStoredForm) {
    // Must outlive the monitor, whose callback refers to it; declared first, it is destroyed last.
    Recorder recorder;
    X11KeyMonitor monitor([&](const KeyMonitorEvent& e) { recorder(e); }, server_.display());
    key(XK_Alt_L, true);
    key(XK_space, true);
    key(XK_space, true);  // a second press of a held key is its auto-repeat
    key(XK_space, false);
    key(XK_Alt_L, false);
    auto events = recorder.waitFor(5);
    ASSERT_EQ(events.size(), 5u);
    struct Expected {
        std::uint32_t type;
        std::uint16_t keyCode;
        std::uint64_t flags;
        bool isRepeat;
    };
    // One row for each injected key, in order. The Alt rows carry the flags after the change: set
    // once Alt is down, zero once it is up.
    const Expected expected[] = {
        {12, 0, kStoredAltFlag, false},
        {10, 49, kStoredAltFlag, false},
        {10, 49, kStoredAltFlag, true},
        {11, 49, kStoredAltFlag, false},
        {12, 0, 0, false},
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].type, expected[i].type);
        EXPECT_EQ(events[i].keyCode, expected[i].keyCode);
        EXPECT_EQ(events[i].modifierFlags, expected[i].flags);
        EXPECT_EQ(events[i].isRepeat, expected[i].isRepeat);
    }
    EXPECT_TRUE(monitor.isConnected());
}

TEST(X11KeyMonitorUnavailable, NoDisplayGivesAClearReason) {
    try {
        X11KeyMonitor monitor([](const KeyMonitorEvent&) {}, ":987654");
        ADD_FAILURE() << "no error";
    } catch (const X11UnavailableError& error) {
        EXPECT_STREQ(error.what(), "The global shortcut is unavailable: the X server could not be reached");
    }
}

}  // namespace
