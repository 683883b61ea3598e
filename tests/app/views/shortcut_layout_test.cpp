// The shortcut recorder and the global hotkey monitor on a real X server
// whose keyboard layout changes (us, de, fr): a key pressed while recording
// is stored as its physical key and labelled as the layout prints it, and
// the monitor then fires on, and grabs, that same physical key.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <atomic>
#include <cstdlib>

#include "app/hotkey/global_hotkey_monitor.h"
#include "app/views/shortcut_recorder_button.h"
#include "support/qt/process_events.h"
#include "support/qt/recording_shortcut_store.h"
#include "support/qt/shortcut_recorder_window.h"

namespace {

using namespace vantoril::app;
using vantoril::testing::processEventsFor;
using vantoril::testing::processEventsUntil;
using vantoril::testing::RecordingShortcutStore;

// Counts the key presses of one keycode that reach a window of the
// application, to tell a grabbed key from one that leaked through.
class KeycodeCounter : public QObject {
public:
    unsigned int keycode = 0;
    int presses = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && watched->isWindowType() &&
            static_cast<QKeyEvent*>(event)->nativeScanCode() == keycode)
            ++presses;
        return false;
    }
};

}  // namespace

// Xlib after the Qt code above: it defines KeyPress, None and the like.
#include "support/x11/xvfb_server.h"
// clang-format off
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace {

using namespace vantoril::app;

// One Xvfb for the suite with the application's widgets on it (Qt's xcb
// platform): the layout is what each case changes.
class ShortcutLayoutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new vantoril::testing::XvfbServer;
        if (server_->display().empty()) return;
        ::setenv("DISPLAY", server_->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "vantoril-layout-tests";
        static char* argv[] = {name, nullptr};
        application_ = new QApplication(argc, argv);  // never destroyed, as in the other widget suites
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server_ && !server_->display().empty()) << "Xvfb did not start";
        ASSERT_TRUE(ui_.show());
        // No window manager: the window takes the X input focus itself.
        window_.activateWindow();
        ASSERT_TRUE(processEventsUntil([&] { return window_.isActiveWindow(); }));
        field_->setFocus();
        application_->installEventFilter(&counter_);
    }
    void TearDown() override { application_->removeEventFilter(&counter_); }

    // Switches the server's layouts and the group in use, as a user does
    // while the application runs.
    void useLayout(const std::string& layouts, unsigned int group) {
        const std::string command = "setxkbmap -display " + server_->display() + " -layout " + layouts;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        Display* display = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(display, nullptr);
        XkbLockGroup(display, XkbUseCoreKbd, group);
        XSync(display, False);
        XCloseDisplay(display);
        QApplication::processEvents();
    }

    // The key that prints keysym, unshifted, in the group.
    static unsigned int keycodePrinting(Display* display, KeySym keysym, unsigned int group) {
        int first = 0, last = 0;
        XDisplayKeycodes(display, &first, &last);
        for (int keycode = first; keycode <= last; ++keycode)
            if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), static_cast<int>(group), 0) == keysym)
                return static_cast<unsigned int>(keycode);
        return 0;
    }

    // Holds Control and Alt around a press and release of the keycode.
    static void pressWithCtrlAlt(Display* display, unsigned int keycode) {
        auto fake = [&](unsigned int code, bool down) {
            XTestFakeKeyEvent(display, code, down ? True : False, 0);
            XSync(display, False);
        };
        fake(XKeysymToKeycode(display, XK_Control_L), true);
        fake(XKeysymToKeycode(display, XK_Alt_L), true);
        fake(keycode, true);
        fake(keycode, false);
        fake(XKeysymToKeycode(display, XK_Alt_L), false);
        fake(XKeysymToKeycode(display, XK_Control_L), false);
    }

    static inline vantoril::testing::XvfbServer* server_ = nullptr;
    static inline QApplication* application_ = nullptr;
    RecordingShortcutStore store_;
    vantoril::testing::ShortcutRecorderWindow ui_{store_};
    QWidget& window_ = ui_.window;
    QLineEdit* field_ = ui_.field;
    ShortcutRecorderButton* recorder_ = ui_.recorder;
    KeycodeCounter counter_;
};

TEST_F(ShortcutLayoutTest, TheRecordedKeyIsThePhysicalKeyTheMonitorGrabs) {
    struct Case {
        const char* layout;
        unsigned int group;  // of the layouts, the one in use
        KeySym printed;      // the user presses the key that prints this there
        std::uint16_t storedCode;
        const char* label;
    };
    // Stored codes number the positions of the ANSI keyboard: 6 is the key
    // right of left Shift, 16 the one between T and U, 0 the one left of S,
    // 12 the first of the top letter row, 13 the second, 46 the seventh of
    // the bottom row, 41 the tenth of the middle row.
    const Case cases[] = {
        {"us", 0, XK_z, 6, "Z"},
        {"us", 0, XK_y, 16, "Y"},
        {"us", 0, XK_a, 0, "A"},
        {"us", 0, XK_q, 12, "Q"},
        {"us", 0, XK_m, 46, "M"},
        {"us", 0, XK_space, 49, "Space"},
        {"de", 0, XK_z, 16, "Z"},
        {"de", 0, XK_y, 6, "Y"},
        {"de", 0, XK_a, 0, "A"},
        {"de", 0, XK_q, 12, "Q"},
        {"de", 0, XK_m, 46, "M"},
        {"de", 0, XK_space, 49, "Space"},
        {"fr", 0, XK_z, 13, "Z"},
        {"fr", 0, XK_y, 16, "Y"},
        {"fr", 0, XK_a, 12, "A"},
        {"fr", 0, XK_q, 0, "Q"},
        {"fr", 0, XK_m, 41, "M"},
        {"fr", 0, XK_space, 49, "Space"},
        // Two layouts with the second in use: the keys of the group in use count.
        {"us,de", 1, XK_z, 16, "Z"},
        {"us,de", 1, XK_y, 6, "Y"},
    };
    GlobalHotkeyMonitor monitor(server_->display());
    std::atomic<int> presses{0}, releases{0};
    std::string layout;
    unsigned int group = 0;
    Display* display = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " group " + std::to_string(c.group) + " " + c.label);
        if (layout != c.layout || group != c.group) {
            monitor.uninstall();
            useLayout(c.layout, c.group);
            layout = c.layout;
            group = c.group;
            // A fresh connection reads the new layout's keys.
            if (display) XCloseDisplay(display);
            display = XOpenDisplay(server_->display().c_str());
            ASSERT_NE(display, nullptr);
        }
        const unsigned int keycode = keycodePrinting(display, c.printed, c.group);
        ASSERT_NE(keycode, 0u);

        // Recording: the real key events of the server reach the recorder.
        store_.calls.clear();
        QTest::mouseClick(recorder_->mainButton(), Qt::LeftButton);
        ASSERT_TRUE(store_.recording);
        pressWithCtrlAlt(display, keycode);
        ASSERT_TRUE(processEventsUntil([&] { return !store_.recording; })) << "nothing was recorded";
        EXPECT_EQ(store_.shortcut.keyCode, c.storedCode);
        EXPECT_EQ(store_.shortcut.displayText(), std::string("Ctrl+Alt+") + c.label);
        field_->setFocus();  // a plain Space below must not click the recorder's button

        // The monitor fires on that same key, which the server now keeps from
        // the focused window.
        presses = releases = 0;
        monitor.install(
            store_.shortcut, [&] { ++presses; }, [&] { ++releases; }, [] {});
        ASSERT_TRUE(monitor.isGlobalTapInstalled()) << monitor.unavailableReason().value_or("");
        ASSERT_FALSE(monitor.refusedGrabReason()) << *monitor.refusedGrabReason();
        counter_.keycode = keycode;
        counter_.presses = 0;
        pressWithCtrlAlt(display, keycode);
        EXPECT_TRUE(processEventsUntil([&] { return presses == 1 && releases == 1; }))
            << presses << " presses, " << releases << " releases";
        processEventsFor(std::chrono::milliseconds(100));
        EXPECT_EQ(counter_.presses, 0) << "the shortcut's key reached the focused window";
        // Without the modifiers the key is not the shortcut and reaches the
        // window, which shows the count above could see it.
        counter_.presses = 0;
        XTestFakeKeyEvent(display, keycode, True, 0);
        XTestFakeKeyEvent(display, keycode, False, 0);
        XSync(display, False);
        EXPECT_TRUE(processEventsUntil([&] { return counter_.presses == 1; }))
            << "the plain key never reached the window";
        EXPECT_EQ(presses, 1);
        monitor.uninstall();
    }
    if (display) XCloseDisplay(display);
}

}  // namespace
