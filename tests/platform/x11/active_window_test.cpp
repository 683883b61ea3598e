/*
 * Tests the active-window watcher and the desktop id check on a private Xvfb server, where no
 * window manager runs. FakeDesktop fills that gap over its own X connection: it creates client
 * windows, publishes the active one on the root window and can receive activation requests. The
 * watcher under test has a separate connection, so a change must have reached the server before
 * the watcher can see it; that is why FakeDesktop's methods end in a flush or a round trip, and
 * why the test polls for change notices.
 */
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/x11/active_window.h"
#include "platform/x11/desktop_entry.h"
#include "support/common/temp_dir.h"
#include "support/x11/key_injector.h"
#include "support/x11/xvfb_server.h"

namespace platform::x11 {
namespace {

// Plays the window manager's part on a private server: makes client windows
// with the properties real applications set and publishes the active one.
class FakeDesktop {
public:
    explicit FakeDesktop(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        // Windows and root properties go to the first screen, whatever screen the display name may
        // give.
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~FakeDesktop() { xcb_disconnect(c_); }

    // Waits for the server's reply, and creates the atom if it does not exist yet, since
    // only_if_exists is 0. The reply is allocated by xcb and must be freed by the caller.
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        xcb_atom_t a = r->atom;
        std::free(r);
        return a;
    }
    // Creates a child of the root that is not mapped, since its properties are what the tests
    // need. An empty gtkID or a null type leaves that property off altogether, which differs from
    // setting it to an empty value.
    xcb_window_t window(const std::string& wmClass, const std::string& gtkID = {}, const char* type = nullptr) {
        xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        // Format 8 counts in bytes. The length comes from size() because the value contains NULs
        // that strlen would stop at.
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wmClass.size(),
                            wmClass.data());
        if (!gtkID.empty())
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_GTK_APPLICATION_ID"), atom("UTF8_STRING"), 8,
                                gtkID.size(), gtkID.data());
        if (type) {
            xcb_atom_t t = atom(type);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &t);
        }
        xcb_flush(c_);
        return w;
    }
    void setProcess(xcb_window_t w, std::uint32_t pid) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        xcb_flush(c_);
    }
    // Publishes the window on the root as a window manager does. The round trip makes sure the
    // server has stored it before this returns.
    void setActive(xcb_window_t w) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &w);
        xcb_aux_sync();
    }
    void destroy(xcb_window_t w) {
        xcb_destroy_window(c_, w);
        xcb_aux_sync();
    }
    // Takes the redirect a window manager holds, so activation requests come here.
    void redirectRoot() {
        // The X server grants this mask to one client per window at a time; with no window manager
        // running it is free to take.
        std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_aux_sync();
    }
    // The window named by the next activation request, or 0 after 5 s.
    xcb_window_t nextActivationRequest() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            // Drains what is queued before sleeping, skipping other events, so an unrelated event
            // does not delay the search by a pause.
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                xcb_window_t found = 0;
                // The top bit marks events sent by another client through SendEvent, as client
                // messages are. Masking it turns 161 into 33, the plain XCB_CLIENT_MESSAGE code.
                if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                    if (m->type == atom("_NET_ACTIVE_WINDOW")) found = m->window;
                }
                std::free(e);
                if (found) return found;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }

private:
    // Asks for the input focus just to wait for the answer: the server handles one connection's
    // requests in order, so a reply means the earlier ones have been carried out and other
    // connections can see their effect.
    void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* c_;
    xcb_window_t root_;
};

// Builds a WM_CLASS value, two strings that each end in a NUL: "xterm" and "XTerm" give 12 bytes.
// The NULs are added as one-character strings because appending the literal "\0" would add
// nothing.
std::string wmClass(const std::string& instance, const std::string& className) {
    return instance + std::string(1, '\0') + className + std::string(1, '\0');
}

class ActiveWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (server_.display().empty()) GTEST_SKIP() << "Xvfb did not start";
        std::filesystem::create_directories(data_.path() / "applications");
        // The action group comes first on purpose: a parser that took the first Name it met would
        // answer "New Window". The temporary stream closes at the end of the statement, so the
        // file is complete before a watcher looks for it.
        std::ofstream(data_.path() / "applications" / "org.example.Editor.desktop")
            << "[Desktop Action new]\nName=New Window\n[Desktop Entry]\nType=Application\nName=Example Editor\n";
    }
    vantoril::testing::XvfbServer server_;
    test_support::TempDir data_;
};

TEST_F(ActiveWindowTest, NamesTheActiveApplicationAndFollowsChanges) {
    FakeDesktop desktop(server_.display());
    ActiveWindowWatcher watcher(server_.display(), {data_.path()});
    EXPECT_EQ(watcher.current(), std::nullopt);  // nothing active yet

    // The application id and the class name differ, so the expected result shows that the id wins.
    xcb_window_t editor = desktop.window(wmClass("editor", "Editor"), "org.example.Editor");
    desktop.setProcess(editor, 4242);
    xcb_window_t terminal = desktop.window(wmClass("xterm", "XTerm"));
    xcb_window_t dock = desktop.window(wmClass("panel", "Panel"), {}, "_NET_WM_WINDOW_TYPE_DOCK");
    xcb_window_t dialog = desktop.window(wmClass("d", "Dialogs"), {}, "_NET_WM_WINDOW_TYPE_DIALOG");
    // The class name becomes part of a file lookup, so one with slashes must not be accepted as an
    // id.
    xcb_window_t hostile = desktop.window(wmClass("x", "../../etc/passwd"));

    struct Case {
        const char* name;
        xcb_window_t window;
        std::optional<ActiveApplication> expected;
    };
    const Case cases[] = {
        {"application id, desktop entry name and process", editor,
         ActiveApplication{editor, "org.example.Editor", "Example Editor", 4242}},
        {"class name, no entry", terminal, ActiveApplication{terminal, "XTerm", std::nullopt}},
        {"a dock is no target", dock, std::nullopt},
        {"a dialog is", dialog, ActiveApplication{dialog, "Dialogs", std::nullopt}},
        {"an id that is no file name", hostile, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.setActive(c.window);
        bool changed = false;
        // Change notices arrive asynchronously; 500 tries with 2 ms pauses allow about a second.
        for (int i = 0; i < 500 && !changed; ++i) {
            changed = watcher.takeActiveWindowChange();
            if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(changed);
        EXPECT_EQ(watcher.current(), c.expected);
    }
    // A window that has gone is no answer, and no error.
    desktop.setActive(terminal);
    // The root property still names the destroyed window, so the watcher looks up an id that the
    // server answers with an error.
    desktop.destroy(terminal);
    EXPECT_EQ(watcher.current(), std::nullopt);
    EXPECT_TRUE(watcher.connected());
}

TEST_F(ActiveWindowTest, ActivationRequestReachesTheWindowManager) {
    FakeDesktop desktop(server_.display());
    // The redirect has to be in place before activate runs, because the server does not keep
    // events for clients that select them later.
    desktop.redirectRoot();
    xcb_window_t editor = desktop.window(wmClass("editor", "Editor"));
    ActiveWindowWatcher watcher(server_.display(), {});
    EXPECT_TRUE(watcher.activate(editor));
    EXPECT_EQ(desktop.nextActivationRequest(), editor);
}

TEST_F(ActiveWindowTest, SeesHeldModifiers) {
    ActiveWindowWatcher watcher(server_.display(), {});
    vantoril::testing::KeyInjector keys(server_.display());
    ASSERT_TRUE(keys.connected());
    EXPECT_FALSE(watcher.modifiersHeld());
    for (KeySym modifier : {XK_Shift_L, XK_Control_L, XK_Alt_L}) {
        keys.key(modifier, true);
        EXPECT_TRUE(watcher.modifiersHeld()) << modifier;
        // Released before the next round, or the key still held would make the next check pass by
        // itself.
        keys.key(modifier, false);
        EXPECT_FALSE(watcher.modifiersHeld()) << modifier;
    }
    keys.key(XK_a, true);  // an ordinary key is no modifier
    EXPECT_FALSE(watcher.modifiersHeld());
    keys.key(XK_a, false);
}

TEST(DesktopEntry, RefusesIdsThatAreNoPlainFileNames) {
    for (const char* bad : {"", ".hidden", "a/b", "..", "a b", "naïve"}) EXPECT_FALSE(isValidDesktopID(bad)) << bad;
    // Length counts as well: 256 characters that are fine one by one are refused.
    EXPECT_FALSE(isValidDesktopID(std::string(256, 'a')));
    for (const char* good : {"org.gnome.TextEditor", "XTerm", "code-oss", "a_b"}) EXPECT_TRUE(isValidDesktopID(good));
}

}  // namespace
}  // namespace platform::x11
