// The capsule under a real X server and window manager: shown, hovered and
// clicked, it never takes the input focus or the active window from the
// application being dictated into.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWindow>
#include <memory>

#include "support/desktop/private_desktop.h"
// Xlib after the desktop (it defines None and the like).
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "app/views/capsule_window.h"
#include "app/views/qt_capsule_desktop.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/manual_clock.h"
#include "support/common/poll.h"
#include "support/qt/process_events.h"

namespace {

using namespace vantoril::app;

class X11Probe {
public:
    explicit X11Probe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~X11Probe() {
        if (display_) XCloseDisplay(display_);
    }
    Window activeWindow() {
        Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window result = 0;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), active, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) == Success &&
            count == 1)
            result = *reinterpret_cast<Window*>(data);
        if (data) XFree(data);
        return result;
    }
    Window inputFocus() {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        return focus;
    }
    // The window manager has taken the window on (it sets WM_STATE).
    bool managed(Window window) {
        Atom state = XInternAtom(display_, "WM_STATE", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool found = XGetWindowProperty(display_, window, state, 0, 2, False, AnyPropertyType, &type, &format, &count,
                                        &after, &data) == Success &&
                     count > 0;
        if (data) XFree(data);
        return found;
    }
    // The WM_HINTS input field; true when the hint is absent.
    bool acceptsInput(Window window) {
        XWMHints* hints = XGetWMHints(display_, window);
        bool input = !hints || !(hints->flags & InputHint) || hints->input;
        if (hints) XFree(hints);
        return input;
    }
    void click(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, 0);
        XSync(display_, False);
    }
    void button(bool down) {
        XTestFakeButtonEvent(display_, 1, down ? True : False, 0);
        XSync(display_, False);
    }

private:
    Display* display_;
};

// Whether two windows belong to one X client (the server hands each client
// a range of ids; the top bits name the client).
bool sameClient(Window a, Window b) {
    constexpr Window kClientMask = ~Window{0x1FFFFF};
    return (a & kClientMask) == (b & kClientMask);
}

using vantoril::testing::processEventsUntil;

TEST(CapsuleFocus, ShownHoveredAndClickedItNeverTakesTheFocus) {
    test_support::PrivateDesktop desktop;
    desktop.openTextWindow("TargetApp", "hello world");
    X11Probe probe(desktop.display());
    ASSERT_TRUE(test_support::pollUntil([&] { return probe.activeWindow() != 0; }));
    const Window target = probe.activeWindow();

    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "capsule-focus-test";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    base::ManualExecutor gui;
    base::ManualClock clock;
    QtCapsuleDesktop capsuleDesktop;
    RecordingPanelPresenter presenter(capsuleDesktop, gui, clock);
    int records = 0;
    RecordingPanelConfiguration configuration;
    configuration.alwaysVisible = true;
    configuration.onRecord = [&] { ++records; };
    presenter.configure(configuration);
    CapsuleWindow* window = capsuleDesktop.window();
    ASSERT_TRUE(window);
    const Window capsule = static_cast<Window>(window->winId());

    ASSERT_TRUE(processEventsUntil([&] { return probe.managed(capsule); }));
    EXPECT_FALSE(probe.acceptsInput(capsule));
    EXPECT_EQ(probe.activeWindow(), target);
    EXPECT_TRUE(sameClient(probe.inputFocus(), target));

    // A capture shows the pill; the pointer over it makes it clickable.
    presenter.show({"Tiny", "English", vantoril::core::TranscriptionMode::dictation, "Dictation", {}});
    presenter.update(RecordingPanelPhase::listening);
    const QRectF pill = window->view()->capsuleRect();
    const QPoint centre = window->geometry().topLeft() + pill.center().toPoint();
    probe.click(centre.x(), centre.y());
    bool hovered = processEventsUntil([&] {
        return presenter.model().hoveredControl() == QuickAccessControl::record && !window->ignoresMouseEvents();
    });
    ASSERT_TRUE(hovered);
    probe.button(true);
    probe.button(false);
    ASSERT_TRUE(processEventsUntil([&] { return records == 1; }));
    EXPECT_EQ(probe.activeWindow(), target);
    EXPECT_TRUE(sameClient(probe.inputFocus(), target));
    EXPECT_FALSE(window->isActiveWindow());

    // Hidden and shown again (a later capture), still not.
    presenter.hide(std::chrono::seconds(0));
    presenter.configure(configuration);
    presenter.show({"Tiny", "English", vantoril::core::TranscriptionMode::dictation, "Dictation", {}});
    ASSERT_TRUE(processEventsUntil([&] { return window->isVisible() && probe.managed(capsule); }));
    EXPECT_EQ(probe.activeWindow(), target);
    EXPECT_TRUE(sameClient(probe.inputFocus(), target));
    presenter.dismiss();
}

}  // namespace
