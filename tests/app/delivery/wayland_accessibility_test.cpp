// The focused field over the accessibility bus on a Wayland desktop: a
// headless sway, a private session bus with the accessibility bus, and
// GTK 3 windows on Wayland. The compositor tells no process; the window the
// bus reports active names it, for the application the toplevel list shows
// in front. The context carries that field's selection, and the edit
// observer reads the field back. The test process joins the
// accessibility bus, so each test runs in a process of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/clipboard/data_control_pasteboard.h"
#include "app/delivery/app_context_service.h"
#include "app/delivery/insertion_edit_observer.h"
#include "app/delivery/text_insertion_service.h"
#include "app/delivery/wayland_desktop.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/clock.h"
#include "platform/atspi/accessibility_bus.h"
#include "platform/wayland/data_control_clipboard.h"
#include "platform/wayland/toplevel_list.h"
#include "platform/wayland/virtual_keyboard.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "support/dbus/session_bus.h"
#include "support/wayland/headless_sway.h"

namespace vantoril::app {
namespace {

using namespace std::chrono_literals;
namespace wayland = platform::wayland;

constexpr platform::x11::KeySymbol kControl = 0xffe3, kShift = 0xffe1, kBackSpace = 0xff08, kSpace = 0x20;
constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

class WaylandAccessibility : public ::testing::Test {
protected:
    void SetUp() override {
        if (sway_.unavailableReason()) GTEST_SKIP() << *sway_.unavailableReason();
        if (::access(kBusLauncher, X_OK) != 0) GTEST_SKIP() << "at-spi2-core is not installed";
        // The test process finds the accessibility bus through the session
        // bus, as a Wayland session's clients do (no X display to look at).
        ::chmod(runtime_.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        ::unsetenv("NO_AT_BRIDGE");
        // The first request for the accessibility bus makes the session bus
        // start the one bus launcher, as a desktop session's bus does. The
        // launcher puts the accessibility bus in the runtime folder of the
        // session bus's environment, so the session bus starts only now:
        // with this test's own folder it shares no bus with a test beside it.
        bus_ = std::make_unique<test_support::SessionBus>();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        ASSERT_TRUE(test_support::pollUntil(
            [&] {
                try {
                    accessibility_ = std::make_unique<platform::atspi::AccessibilityBus>();
                    return accessibility_->reachable();
                } catch (const std::exception&) {
                    return false;
                }
            },
            test_support::kMachineBound));
        // The seat's keyboard, before any window maps.
        keyboard_ = std::make_unique<wayland::VirtualKeyboard>(sway_.socket());
        keys_ = std::make_unique<VirtualKeyboardKeys>(*keyboard_);
        toplevels_ = std::make_unique<wayland::ToplevelList>(sway_.socket());
        desktop_ = std::make_unique<WaylandDesktop>(toplevels_.get(), keys_.get(), accessibility_.get(),
                                                    base::continuousClock(), &executor_,
                                                    WaylandDesktopOptions{"app.vantoril.Vantoril", "Vantoril", {}});
    }
    // A GTK 3 window on Wayland (see text_window.py for `focus`), in front.
    void openGtkWindow(const std::string& appID, const std::string& text, const std::string& focus) {
        sway_.launch({"/usr/bin/python3", VANTORIL_TEXT_WINDOW, appID, text, focus},
                     {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "GDK_BACKEND=wayland"});
        ASSERT_TRUE(inFront(appID)) << sway_.log();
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
    // The focused field's text, read as the edit observer reads it.
    std::optional<std::string> fieldText(const std::string& appID) {
        InsertionEditEnvironment fields = desktop_->insertionEditEnvironment();
        std::shared_ptr<ObservedField> field = fields.captureFocusedElement(appID);
        return field ? fields.readValue(*field) : std::nullopt;
    }
    bool fieldReads(const std::string& appID, const std::string& expected) {
        return test_support::pollUntil([&] { return fieldText(appID) == expected; }, 10s, 20ms);
    }
    // The keys that type lower-case letters and spaces.
    static std::vector<platform::x11::KeyChord> typing(const std::string& text) {
        std::vector<platform::x11::KeyChord> keys;
        for (char c : text) keys.push_back({{}, c == ' ' ? kSpace : static_cast<platform::x11::KeySymbol>(c)});
        return keys;
    }
    void type(const std::vector<platform::x11::KeyChord>& keys) {
        for (const platform::x11::KeyChord& key : keys) ASSERT_TRUE(keyboard_->post(key));
    }

    template <class Condition>
    bool runUntil(Condition&& done, std::chrono::seconds limit = 20s) {
        return test_support::pollUntil(
            [&] {
                executor_.runUntilIdle();
                return done();
            },
            limit);
    }

    vantoril::testing::HeadlessSway sway_;
    test_support::TempDir runtime_;
    std::unique_ptr<test_support::SessionBus> bus_;
    base::ManualExecutor executor_;
    std::unique_ptr<platform::atspi::AccessibilityBus> accessibility_;
    std::unique_ptr<wayland::VirtualKeyboard> keyboard_;
    std::unique_ptr<VirtualKeyboardKeys> keys_;
    std::unique_ptr<wayland::ToplevelList> toplevels_;
    std::unique_ptr<WaylandDesktop> desktop_;
};

TEST_F(WaylandAccessibility, TheContextCarriesTheSelectionOfTheApplicationInFront) {
    openGtkWindow("vantoril.test.gtk", "Postgres tuning notes", "select");
    AppContextService context(desktop_->appContextEnvironment(), "Vantoril");
    core::AppContext snapshot;
    EXPECT_TRUE(test_support::pollUntil(
        [&] {
            snapshot = context.capture(true, {"Postgres"});
            return snapshot.selectedText.has_value();
        },
        10s, 20ms));
    EXPECT_EQ(snapshot.bundleIdentifier, "vantoril.test.gtk");
    EXPECT_EQ(snapshot.selectedText, "tuning");
    EXPECT_EQ(context.capture(false, {}).selectedText, std::nullopt);

    // Another GTK window in front: its own selection, not the first one's.
    openGtkWindow("vantoril.test.other", "pick this word", "select");
    EXPECT_TRUE(test_support::pollUntil([&] { return context.capture(true, {}).selectedText == "this"; }, 10s, 20ms));

    // A terminal in front says nothing on the bus: no process, no selection.
    sway_.launch({"foot", "--app-id=foot", "sh", "-c", "sleep 60"});
    ASSERT_TRUE(inFront("foot"));
    snapshot = context.capture(true, {});
    EXPECT_EQ(snapshot.bundleIdentifier, "foot");
    EXPECT_EQ(snapshot.selectedText, std::nullopt);
}

// GTK 3 binds the paste and edit keys to the keys its keymap gives their
// keysyms, where letters type through its input method: Ctrl+V and
// BackSpace reach its field as they reach a Qt window, also after the
// keymap grew.
TEST_F(WaylandAccessibility, PasteAndEditKeysReachAGtkField) {
    openGtkWindow("vantoril.test.gtk", "draft", "text");
    wayland::DataControlClipboard clipboard(sway_.socket());
    clipboard.set(wayland::DataControlClipboard::textContents(" pasted here"));
    ASSERT_TRUE(keyboard_->post({{kControl}, 'v'}));
    ASSERT_TRUE(fieldReads("vantoril.test.gtk", "draft pasted here"))
        << fieldText("vantoril.test.gtk").value_or("(unreadable)");
    type({{{}, kBackSpace}, {{}, kBackSpace}, {{}, kBackSpace}, {{}, kBackSpace}, {{}, kBackSpace}});
    ASSERT_TRUE(fieldReads("vantoril.test.gtk", "draft pasted"))
        << fieldText("vantoril.test.gtk").value_or("(unreadable)");
    type(typing(" now"));
    ASSERT_TRUE(fieldReads("vantoril.test.gtk", "draft pasted now"))
        << fieldText("vantoril.test.gtk").value_or("(unreadable)");
    // Pasting again, after the keys typed since were added to the keymap.
    ASSERT_TRUE(keyboard_->post({{kControl}, 'v'}));
    EXPECT_TRUE(fieldReads("vantoril.test.gtk", "draft pasted now pasted here"))
        << fieldText("vantoril.test.gtk").value_or("(unreadable)");
}

// The field a dictation was pasted into is read back after the delay: a
// Qt 6 window, which reaches the accessibility bus on Wayland too.
TEST_F(WaylandAccessibility, TheEditObserverSeesACorrectionTypedIntoThePastedField) {
    sway_.launch({VANTORIL_WAYLAND_TEXT_TARGET, "vantoril.test.qt", (runtime_.path() / "qt.txt").string()},
                 {"QT_QPA_PLATFORM=wayland", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                  "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()});
    ASSERT_TRUE(inFront("vantoril.test.qt")) << sway_.log();
    DataControlPasteboard pasteboard(std::make_unique<wayland::DataControlClipboard>(sway_.socket()));
    TextInsertionService service(pasteboard, desktop_->textInsertionEnvironment());
    service.pasteReadPollAttempts = 400;  // a loaded machine may take its time
    const std::string dictation = "we use post gress daily";
    auto flow = service.insert(dictation, "vantoril.test.qt");
    flow.start(executor_);
    ASSERT_TRUE(runUntil([&] { return flow.isDone(); }, 40s));
    ASSERT_EQ(flow.result(), TextInsertionService::Outcome::pasted);
    ASSERT_TRUE(fieldReads("vantoril.test.qt", dictation)) << fieldText("vantoril.test.qt").value_or("(unreadable)");

    InsertionEditObserver observer(executor_, desktop_->insertionEditEnvironment(), 300ms);
    std::vector<InsertionEditReport> reports;
    observer.observe(dictation, "vantoril.test.qt", "Qt Test", [&](InsertionEditReport r) { reports.push_back(r); });
    ASSERT_TRUE(observer.isPending());

    // The user deletes "post gress daily" and types "Postgres daily".
    std::vector<platform::x11::KeyChord> keys(16, platform::x11::KeyChord{{}, kBackSpace});
    keys.push_back({{kShift}, 'p'});
    for (char c : std::string("ostgres daily"))
        keys.push_back({{}, c == ' ' ? kSpace : static_cast<platform::x11::KeySymbol>(c)});
    type(keys);
    ASSERT_TRUE(fieldReads("vantoril.test.qt", "we use Postgres daily"))
        << fieldText("vantoril.test.qt").value_or("(unreadable)");

    ASSERT_TRUE(runUntil([&] { return !observer.isPending() && executor_.pending() == 0 && !reports.empty(); }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].corrections, (std::vector<core::VocabularyCorrection>{{"post gress", "Postgres"}}));
    EXPECT_EQ(reports[0].bundleIdentifier, "vantoril.test.qt");
}

}  // namespace
}  // namespace vantoril::app
