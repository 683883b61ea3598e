// Delivery on a Wayland desktop: a headless sway with a Qt 6 window and a
// foot terminal. The dictation goes on the clipboard through data control,
// the target comes back to the front through the compositor's toplevel
// list, the paste keys go through a virtual keyboard, and the user's
// clipboard comes back afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/clipboard/data_control_pasteboard.h"
#include "app/delivery/app_context_service.h"
#include "app/delivery/text_insertion_service.h"
#include "app/delivery/wayland_desktop.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/clock.h"
#include "platform/wayland/data_control_clipboard.h"
#include "platform/wayland/toplevel_list.h"
#include "platform/wayland/virtual_keyboard.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "support/wayland/headless_sway.h"

namespace vantoril::app {
namespace {

using namespace std::chrono_literals;
using Outcome = TextInsertionService::Outcome;
namespace fs = std::filesystem;
namespace wayland = platform::wayland;

using vantoril::testing::fileText;

class WaylandDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        if (sway_.unavailableReason()) GTEST_SKIP() << *sway_.unavailableReason();
        // The seat's keyboard, before any window maps.
        keyboard_ = std::make_unique<wayland::VirtualKeyboard>(sway_.socket());
        toplevels_ = std::make_unique<wayland::ToplevelList>(sway_.socket());
        pasteboard_ =
            std::make_unique<DataControlPasteboard>(std::make_unique<wayland::DataControlClipboard>(sway_.socket()));
    }

    WaylandDesktop& desktop(bool canPaste = true) {
        keys_ = std::make_unique<VirtualKeyboardKeys>(*keyboard_);
        desktop_ = std::make_unique<WaylandDesktop>(toplevels_.get(), canPaste ? keys_.get() : nullptr, nullptr,
                                                    base::continuousClock(), &executor_,
                                                    WaylandDesktopOptions{"app.vantoril.Vantoril", "Vantoril", {}});
        return *desktop_;
    }

    template <class Condition>
    bool runUntil(Condition&& done, std::chrono::seconds limit = 20s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            executor_.runUntilIdle();
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    Outcome insert(const std::string& text, const std::string& target) {
        service_ = std::make_unique<TextInsertionService>(*pasteboard_, desktop_->textInsertionEnvironment());
        service_->pasteReadPollAttempts = 400;  // a loaded machine may take its time
        service_->clipboardSettleDelay = 200ms;
        auto flow = service_->insert(text, target);
        flow.start(executor_);
        // Beyond the service's own waits (20 s for the paste's read).
        if (!runUntil([&] { return flow.isDone(); }, 40s)) {
            ADD_FAILURE() << "the insertion did not end";
            return Outcome::pasteNotRead;
        }
        return flow.result();
    }

    // Opens a window and waits until it is in front; its text is written to a file.
    fs::path openQtWindow(const std::string& appID) {
        fs::path text = dir_.path() / (appID + ".txt");
        sway_.launch({VANTORIL_WAYLAND_TEXT_TARGET, appID, text.string()}, {"QT_QPA_PLATFORM=wayland"});
        EXPECT_TRUE(inFront(appID)) << sway_.log();
        return text;
    }
    fs::path openFoot(const std::string& appID) {
        fs::path text = dir_.path() / (appID + ".txt");
        sway_.launch({"foot", "--app-id=" + appID, "sh", "-c", "stty raw -echo; exec cat > " + text.string()});
        EXPECT_TRUE(inFront(appID)) << sway_.log();
        return text;
    }
    // A window starting on a loaded machine may take long to map.
    bool inFront(const std::string& appID) {
        return test_support::pollUntil(
            [&] {
                auto front = desktop_->frontmost();
                return front && front->bundleIdentifier == appID;
            },
            test_support::kMachineBound);
    }
    bool reads(const fs::path& file, const std::string& expected) {
        return test_support::pollUntil([&] { return fileText(file) == expected; }, 10s);
    }

    vantoril::testing::HeadlessSway sway_;
    test_support::TempDir dir_;
    base::ManualExecutor executor_;
    std::unique_ptr<wayland::VirtualKeyboard> keyboard_;
    std::unique_ptr<VirtualKeyboardKeys> keys_;
    std::unique_ptr<wayland::ToplevelList> toplevels_;
    std::unique_ptr<DataControlPasteboard> pasteboard_;
    std::unique_ptr<WaylandDesktop> desktop_;
    std::unique_ptr<TextInsertionService> service_;
};

TEST_F(WaylandDelivery, PastesIntoTheWindowTheDictationStartedInAndGivesTheClipboardBack) {
    desktop();
    sway_.launch({"wl-copy", "--type", "text/html", "<i>what the user copied</i>"});
    ASSERT_TRUE(test_support::pollUntil([&] { return sway_.clipboard("text/html") == "<i>what the user copied</i>"; }));

    const fs::path qt = openQtWindow("vantoril.test.qt");
    AppContextService context(desktop_->appContextEnvironment(), "Vantoril");
    std::optional<std::string> dictatingInto = context.capture(false, {}).bundleIdentifier;
    ASSERT_EQ(dictatingInto, "vantoril.test.qt");

    // Another window takes the focus while the user speaks: the terminal.
    const fs::path foot = openFoot("foot");

    EXPECT_EQ(insert("hello world", *dictatingInto), Outcome::pasted);
    EXPECT_TRUE(reads(qt, "hello world")) << fileText(qt);
    EXPECT_EQ(fileText(foot), "");
    EXPECT_EQ(desktop_->frontmost()->bundleIdentifier, "vantoril.test.qt");
    // The user's copy comes back once the paste settled, every format of it.
    ASSERT_TRUE(runUntil([&] { return !service_->handBackPending(); }));
    EXPECT_TRUE(test_support::pollUntil([&] { return sway_.clipboard("text/html") == "<i>what the user copied</i>"; }));

    // The terminal pastes with its own chord, Ctrl+Shift+V.
    EXPECT_EQ(insert("in the shell", "foot"), Outcome::pasted);
    EXPECT_TRUE(reads(foot, "in the shell")) << fileText(foot);
    EXPECT_EQ(fileText(qt), "hello world");
}

// The user copies something else between the paste and the hand-back: the
// copy is theirs and the old clipboard stays away.
TEST_F(WaylandDelivery, ACopyMadeJustAfterThePasteIsNotOverwrittenByTheHandBack) {
    desktop();
    sway_.launch({"wl-copy", "copied before"});
    ASSERT_TRUE(test_support::pollUntil([&] { return sway_.clipboard() == "copied before"; }));
    openQtWindow("vantoril.test.qt");
    EXPECT_EQ(insert("hello world", "vantoril.test.qt"), Outcome::pasted);
    ASSERT_TRUE(service_->handBackPending());
    sway_.launch({"wl-copy", "copied after"});
    ASSERT_TRUE(test_support::pollUntil([&] { return sway_.clipboard() == "copied after"; }));
    ASSERT_TRUE(runUntil([&] { return !service_->handBackPending(); }));
    EXPECT_EQ(sway_.clipboard(), "copied after");
}

// An owner that answers each of 64 formats after 1.5 s would hold a read
// per format for over a minute and a half: the read gives up at its one
// limit, the dictation is pasted, and the clipboard it could not keep
// whole is not given back in part.
TEST_F(WaylandDelivery, ASlowClipboardOwnerHoldsThePasteNoLongerThanTheReadLimit) {
    desktop();
    const fs::path log = dir_.path() / "owner.log";
    sway_.launch({VANTORIL_SLOW_CLIPBOARD_OWNER, "64", "1500", log.string()});
    ASSERT_TRUE(test_support::pollUntil([&] { return fileText(log).starts_with("ready\n"); }));
    const fs::path qt = openQtWindow("vantoril.test.qt");
    EXPECT_EQ(insert("hello world", "vantoril.test.qt"), Outcome::pasted);
    EXPECT_TRUE(reads(qt, "hello world")) << fileText(qt);
    EXPECT_FALSE(service_->handBackPending());
    EXPECT_EQ(sway_.clipboard(), "hello world");
}

TEST_F(WaylandDelivery, WithoutKeysTheTextStaysOnTheClipboard) {
    desktop(false);
    openQtWindow("vantoril.test.qt");
    EXPECT_EQ(insert("only copied", "vantoril.test.qt"), Outcome::accessibilityNotGranted);
    EXPECT_EQ(sway_.clipboard(), "only copied");
    EXPECT_FALSE(service_->handBackPending());
}

TEST_F(WaylandDelivery, WithoutTheWindowListTheApplicationIsUnknownAndNothingFails) {
    desktop_ = std::make_unique<WaylandDesktop>(nullptr, nullptr, nullptr, base::continuousClock(), &executor_,
                                                WaylandDesktopOptions{"app.vantoril.Vantoril", "Vantoril", {}});
    AppContextService context(desktop_->appContextEnvironment(), "Vantoril");
    core::AppContext snapshot = context.capture(true, {"word"});
    EXPECT_FALSE(snapshot.bundleIdentifier);
    EXPECT_FALSE(snapshot.applicationName);
    EXPECT_EQ(insert("kept for the user", ""), Outcome::noTarget);
    EXPECT_EQ(sway_.clipboard(), "kept for the user");
}

TEST_F(WaylandDelivery, OurOwnWindowIsNeverTheTarget) {
    desktop();
    openQtWindow("vantoril.test.qt");
    AppContextService context(desktop_->appContextEnvironment(), "Vantoril");
    // Our window comes to the front (its application id is the desktop file's).
    const fs::path own = dir_.path() / "own.txt";
    sway_.launch({VANTORIL_WAYLAND_TEXT_TARGET, "app.vantoril.Vantoril", own.string()}, {"QT_QPA_PLATFORM=wayland"});
    ASSERT_TRUE(inFront("Vantoril"));
    EXPECT_EQ(context.capture(false, {}).bundleIdentifier, "vantoril.test.qt");
}

}  // namespace
}  // namespace vantoril::app
