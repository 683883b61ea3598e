/*
 * Runs two connections, Xlib for raw key events and xcb for grabs, on one event thread that sleeps
 * in poll until either has traffic or a byte arrives in a pipe. The constructor opens everything
 * and starts the thread last. While it runs, other threads leave X alone: they store a grab list
 * under a mutex, raise a counter and write to the pipe, and may wait for the applied counter to
 * catch up. When a connection breaks, the thread releases waiters, calls the lost handler and
 * ends. The destructor joins it before closing what remains.
 */
#include "platform/x11/x11_key_monitor.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <set>

#include "platform/x11/key_translation.h"
#include "platform/x11/xlib_io_errors.h"

namespace platform::x11 {

X11UnavailableError::X11UnavailableError(const std::string& reason)
    : base::Error("Vantoril.X11", "unavailable", 1, "The global shortcut is unavailable: " + reason) {}

namespace {

// Left and right keys share one flag, and Meta counts as Alt. Zero means an ordinary key, which
// sends run() down its key-code path.
std::uint64_t modifierFlagOf(KeySym keysym) {
    switch (keysym) {
        case XK_Shift_L:
        case XK_Shift_R: return kStoredShiftFlag;
        case XK_Control_L:
        case XK_Control_R: return kStoredControlFlag;
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R: return kStoredAltFlag;
        case XK_Super_L:
        case XK_Super_R: return kStoredSuperFlag;
        default: return 0;
    }
}

// A grab names exact modifiers; Caps Lock and Num Lock (Mod2) may be on or
// off without changing what the user pressed, so each grab covers all four.
constexpr std::array<std::uint16_t, 4> kLockVariants = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                        XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

}  // namespace

struct X11KeyMonitor::Impl {
    Display* display = nullptr;
    xcb_connection_t* grabConnection = nullptr;
    xcb_window_t root = 0;
    int xiOpcode = 0;
    int wakePipe[2] = {-1, -1};
    // Set from inside Xlib's I/O error handling, so this object has to outlive the display
    // connection.
    std::atomic<bool> ioError{false};
    std::atomic<bool> stopping{false};
    std::set<int> keysDown;
    // A multiset, because both Shift keys put in the same flag: with two entries, releasing one
    // key leaves the other and Shift is still reported.
    std::multiset<std::uint64_t> modifiersDown;
    // The physical keys, read once at connection: a layout switch changes
    // what keys print, not which key a keycode is.
    KeyboardMap keyboard;

    // Grab requests, applied on the event thread (all X traffic stays there).
    std::mutex grabMutex;
    std::condition_variable grabsApplied;
    std::vector<KeyGrab> wantedGrabs;
    // Request counters guarded by grabMutex. Equal values mean nothing is outstanding; applied may
    // jump several steps, as only the newest list is put in place.
    std::uint64_t requested = 0, applied = 0;
    std::vector<KeyGrab> refused;
    // Exactly the key and mask pairs the server accepted, kept so the next round can ungrab them.
    // Only the event thread uses it.
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> activeGrabs;

    std::uint64_t flags() const {
        std::uint64_t value = 0;
        for (std::uint64_t flag : modifiersDown) value |= flag;
        return value;
    }

    // The pipe does not block, so a full one makes the write fail without harm: unread bytes
    // already there will wake the thread.
    void wake() {
        char byte = 0;
        [[maybe_unused]] auto written = ::write(wakePipe[1], &byte, 1);
    }

    // Copies the request under the lock, talks to the server without it so that requestGrabs() is
    // not held up by a round trip, then locks again to publish the result. A request arriving
    // meanwhile keeps requested above target, and its wake-up byte brings the thread back here.
    void applyGrabs() {
        std::vector<KeyGrab> wanted;
        std::uint64_t target = 0;
        {
            std::lock_guard lock(grabMutex);
            if (applied == requested) return;
            wanted = wantedGrabs;
            target = requested;
        }
        for (auto [keycode, modifiers] : activeGrabs) xcb_ungrab_key(grabConnection, keycode, root, modifiers);
        activeGrabs.clear();
        // Every grab is sent before any answer is read: the server answers
        // them in order, so checking them afterwards costs one round trip
        // in all instead of one per grab (this runs as a dictation ends).
        struct Sent {
            std::size_t grab;  // index into `wanted`
            xcb_keycode_t keycode;
            std::uint16_t mask;
            xcb_void_cookie_t cookie;
        };
        std::vector<Sent> sent;
        // Kept by index so that a grab refused under several lock masks is reported once, in the
        // order of the request.
        std::vector<bool> refusedGrab(wanted.size(), false);
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            const KeyGrab& grab = wanted[i];
            const auto keycode = keyboard.keycodeFor(grab.keyCode);
            if (!keycode) {
                refusedGrab[i] = true;
                continue;
            }
            std::vector<std::uint16_t> masks;
            if (grab.anyModifiers) {
                masks.push_back(XCB_MOD_MASK_ANY);
            } else {
                auto base = static_cast<std::uint16_t>(xStateForStoredFlags(grab.modifierFlags));
                // A base of 0x4 (Control) yields 0x4, 0x6, 0x14 and 0x16: plain, with Caps Lock,
                // with Num Lock and with both.
                for (std::uint16_t lock : kLockVariants) masks.push_back(base | lock);
            }
            for (std::uint16_t mask : masks) {
                const auto code = static_cast<xcb_keycode_t>(*keycode);
                sent.push_back({i, code, mask,
                                xcb_grab_key_checked(grabConnection, 0, root, mask, code, XCB_GRAB_MODE_ASYNC,
                                                     XCB_GRAB_MODE_ASYNC)});
            }
        }
        for (const Sent& request : sent) {
            // A null result means success; an error is allocated by xcb and must be freed here.
            // One refused mask marks the whole grab refused, while its accepted masks stay active
            // and are recorded for the next ungrab.
            if (xcb_generic_error_t* error = xcb_request_check(grabConnection, request.cookie)) {
                std::free(error);
                refusedGrab[request.grab] = true;
            } else {
                activeGrabs.emplace_back(request.keycode, request.mask);
            }
        }
        std::vector<KeyGrab> failed;
        for (std::size_t i = 0; i < wanted.size(); ++i)
            if (refusedGrab[i]) failed.push_back(wanted[i]);
        // With an empty request no check above has pushed the ungrabs out, so they would otherwise
        // sit in the buffer.
        xcb_flush(grabConnection);
        std::lock_guard lock(grabMutex);
        refused = std::move(failed);
        applied = target;
        grabsApplied.notify_all();
    }

    // Serves both a constructor that fails midway and the destructor, so it skips what was never
    // opened and resets each handle against a second close.
    void close() {
        if (display) XCloseDisplay(display);
        if (grabConnection) xcb_disconnect(grabConnection);
        for (int fd : wakePipe)
            if (fd >= 0) ::close(fd);
        display = nullptr;
        grabConnection = nullptr;
        wakePipe[0] = wakePipe[1] = -1;
    }
};

X11KeyMonitor::X11KeyMonitor(Handler handler, std::optional<std::string> display, LostHandler onLost)
    : impl_(std::make_unique<Impl>()), handler_(std::move(handler)), onLost_(std::move(onLost)) {
    const char* name = display ? display->c_str() : nullptr;
    if (!name && !::getenv("DISPLAY")) throw X11UnavailableError("no X11 display is set");
    // Has to come before the connection is opened, so that a failure early in its life does not
    // end the process.
    keepProcessOnIOError();
    impl_->display = XOpenDisplay(name);
    if (!impl_->display) throw X11UnavailableError("the X server could not be reached");
    recordIOErrorsIn(impl_->display, &impl_->ioError);
    int event = 0, error = 0, major = 2, minor = 1;
    if (!XQueryExtension(impl_->display, "XInputExtension", &impl_->xiOpcode, &event, &error) ||
        XIQueryVersion(impl_->display, &major, &minor) != Success) {
        // Throwing from the constructor means the destructor will not run, and Impl holds raw
        // handles, so they are closed by hand on each failure from here on.
        impl_->close();
        throw X11UnavailableError("the X server offers no XInput2");
    }
    int screen = 0;
    impl_->grabConnection = xcb_connect(name, &screen);
    // xcb_connect returns a connection object even on failure; the error query tells, and the
    // object still needs the disconnect that close() does.
    if (xcb_connection_has_error(impl_->grabConnection)) {
        impl_->close();
        throw X11UnavailableError("the X server could not be reached");
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(impl_->grabConnection));
    // The screen number comes from the display name: ":0.1" gives 1, so the iterator advances once
    // and the grabs go to that screen's root.
    for (int i = 0; i < screen && screens.rem; ++i) xcb_screen_next(&screens);
    impl_->root = screens.data->root;
    impl_->keyboard = KeyboardMap::read(impl_->display);
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XIEventMask eventMask{XIAllMasterDevices, sizeof(mask), mask};
    XISelectEvents(impl_->display, DefaultRootWindow(impl_->display), &eventMask, 1);
    XFlush(impl_->display);
    if (::pipe2(impl_->wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        impl_->close();
        throw X11UnavailableError("no wake-up pipe");
    }
    // Set before the thread starts, since the thread may clear it at once if the connection
    // breaks.
    connected_ = true;
    thread_ = std::jthread([this] { run(); });
}

X11KeyMonitor::~X11KeyMonitor() {
    // The flag must be set before the wake-up. The other way round, the thread could drain the
    // byte, find the flag still false and sleep in poll for good.
    impl_->stopping = true;
    impl_->wake();
    if (thread_.joinable()) thread_.join();
    impl_->close();
}

void X11KeyMonitor::requestGrabs(std::vector<KeyGrab> grabs) {
    std::lock_guard lock(impl_->grabMutex);
    impl_->wantedGrabs = std::move(grabs);
    ++impl_->requested;
    impl_->wake();
}

std::vector<KeyGrab> X11KeyMonitor::waitForGrabs() {
    // A handler running on the event thread cannot wait for that thread: the
    // grabs are applied as soon as it returns.
    if (std::this_thread::get_id() == thread_.get_id()) return {};
    std::unique_lock lock(impl_->grabMutex);
    // The ticket fixes which requests this caller waits for. Comparing with >= lets a later
    // request that replaced it satisfy the wait as well.
    std::uint64_t ticket = impl_->requested;
    // The event thread answers at once unless the connection is gone.
    impl_->grabsApplied.wait(lock, [&] { return impl_->applied >= ticket || !connected_.load(); });
    if (impl_->applied < ticket) return impl_->wantedGrabs;
    return impl_->refused;
}

void X11KeyMonitor::run() {
    Display* display = impl_->display;
    pollfd fds[3] = {{ConnectionNumber(display), POLLIN, 0},
                     {impl_->wakePipe[0], POLLIN, 0},
                     {xcb_get_file_descriptor(impl_->grabConnection), POLLIN, 0}};
    auto lose = [&] {
        // After a broken connection Xlib keeps the display locked for the
        // thread that saw the break (it expects that thread to exit the
        // process), so a close from any other thread waits for ever. This
        // thread closes it; a break Xlib has not seen yet is seen here too.
        XCloseDisplay(impl_->display);
        // Cleared so that close(), run later by the destructor, does not close the display a
        // second time.
        impl_->display = nullptr;
        {
            // Clearing the flag under the mutex keeps a waiter from testing it just before the
            // change and then sleeping through the notification.
            std::lock_guard lock(impl_->grabMutex);
            connected_ = false;
            impl_->grabsApplied.notify_all();
        }
        if (onLost_) onLost_();
    };
    while (true) {
        // Xlib may already have read events into its own queue, where poll cannot see them, so the
        // queue is emptied before the thread sleeps.
        while (!impl_->ioError && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != impl_->xiOpcode || !XGetEventData(display, cookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            // Both values are copied out because raw points into the cookie's data, which
            // XFreeEventData releases.
            bool pressed = cookie->evtype == XI_RawKeyPress;
            int keycode = raw->detail;
            XFreeEventData(display, cookie);

            KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
            KeyMonitorEvent out;
            if (std::uint64_t flag = modifierFlagOf(keysym)) {
                if (pressed) {
                    impl_->modifiersDown.insert(flag);
                } else if (auto it = impl_->modifiersDown.find(flag); it != impl_->modifiersDown.end()) {
                    impl_->modifiersDown.erase(it);
                }
                out.type = 12;
            } else {
                auto code = impl_->keyboard.storedKeyCode({static_cast<unsigned int>(keycode), keysym});
                if (!code) continue;
                out.keyCode = *code;
                out.type = pressed ? 10 : 11;
                // Insertion fails when the keycode is already in the set: the first press gives
                // false, a further press before the release gives true.
                out.isRepeat = pressed && !impl_->keysDown.insert(keycode).second;
                if (!pressed) impl_->keysDown.erase(keycode);
            }
            // Taken after the update above, so a modifier's press includes its own flag and its
            // release does not.
            out.modifierFlags = impl_->flags();
            handler_(out);
        }
        // Grabbed keys are delivered to the grab connection; nothing reads them.
        while (xcb_generic_event_t* event = xcb_poll_for_event(impl_->grabConnection)) std::free(event);
        // Tested before applyGrabs() so that no grab traffic is sent over a connection already
        // known to be broken.
        if (impl_->ioError || xcb_connection_has_error(impl_->grabConnection)) return lose();
        if (impl_->stopping) return;
        impl_->applyGrabs();
        // An interrupted poll leaves revents unusable; starting over checks the flags and queues
        // again.
        if (::poll(fds, 3, -1) < 0) continue;
        if (fds[1].revents) {
            char bytes[64];
            [[maybe_unused]] auto drained = ::read(impl_->wakePipe[0], bytes, sizeof bytes);
        }
        if ((fds[0].revents | fds[2].revents) & (POLLHUP | POLLERR)) return lose();
    }
}

}  // namespace platform::x11
