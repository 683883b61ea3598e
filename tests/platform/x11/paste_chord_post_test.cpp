// Posting the paste chord through XTEST on a private server, watched from a
// window that has the keyboard focus.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <string>
#include <vector>

#include "platform/x11/paste_chord.h"
#include "support/x11/xvfb_server.h"

namespace platform::x11 {
namespace {

// A focused window that records the keys it receives as "+Control_L",
// "-v", with " ctrl shift" after a key pressed under those modifiers.
class FocusedWindow {
public:
    explicit FocusedWindow(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 50, 50, 0, 0, 0);
        XSelectInput(d_, w_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(d_, w_);
        for (XEvent e; XNextEvent(d_, &e), e.type != MapNotify;) {}
        XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
        XSync(d_, False);
    }
    ~FocusedWindow() { XCloseDisplay(d_); }

    std::vector<std::string> keys() {
        XSync(d_, False);
        std::vector<std::string> seen;
        while (XPending(d_)) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type != KeyPress && e.type != KeyRelease) continue;
            std::string key =
                (e.type == KeyPress ? "+" : "-") + std::string(XKeysymToString(XLookupKeysym(&e.xkey, 0)));
            if (e.xkey.state & ControlMask) key += " ctrl";
            if (e.xkey.state & ShiftMask) key += " shift";
            seen.push_back(key);
        }
        return seen;
    }

private:
    Display* d_;
    Window w_ = 0;
};

TEST(XTestKeyPoster, PressesTheModifiersAroundTheKeyAndReleasesInReverse) {
    vantoril::testing::XvfbServer server;
    ASSERT_FALSE(server.display().empty());
    FocusedWindow window(server.display());
    XTestKeyPoster poster(server.display());

    ASSERT_TRUE(poster.post(*pasteChordFor("org.gnome.Terminal")));
    EXPECT_EQ(window.keys(), (std::vector<std::string>{"+Control_L", "+Shift_L ctrl", "+v ctrl shift", "-v ctrl shift",
                                                       "-Shift_L ctrl shift", "-Control_L ctrl"}));
    ASSERT_TRUE(poster.post(*pasteChordFor("org.example.Editor")));
    EXPECT_EQ(window.keys(), (std::vector<std::string>{"+Control_L", "+v ctrl", "-v ctrl", "-Control_L ctrl"}));
}

TEST(XTestKeyPoster, PostsNothingForAKeyTheKeyboardLacksAndSurvivesALostServer) {
    vantoril::testing::XvfbServer server;
    ASSERT_FALSE(server.display().empty());
    XTestKeyPoster poster(server.display());
    {
        FocusedWindow window(server.display());
        // A key no layout of the test server has: not even the modifier goes down.
        EXPECT_FALSE(poster.post(KeyChord{{XK_Control_L}, XK_Hangul_J_YeorinHieuh}));
        EXPECT_EQ(window.keys(), std::vector<std::string>{});
    }
    // The watching window's own Xlib connection would end the process on the
    // lost server; the poster's must not.
    server.kill();
    EXPECT_FALSE(poster.post(*pasteChordFor("org.example.Editor")));
    EXPECT_FALSE(poster.post(*pasteChordFor("org.example.Editor")));
}

}  // namespace
}  // namespace platform::x11
