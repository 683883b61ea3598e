/*
 * Tells which application owns the active window through blocking requests to the X server, and
 * sends activation requests the other way. The constructor connects, looks up the atoms that later
 * reads depend on and subscribes to property changes on the root. takeActiveWindowChange() drains
 * the queued events and reports whether current() may have a new answer. current() follows the
 * root's property to a window, then asks for its type, id and process.
 */
#include "platform/x11/active_window.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/error/error.h"
#include "platform/x11/desktop_entry.h"

namespace platform::x11 {
namespace {

// Property reads are bounded: 1 KiB of text, 64 atoms of window type.
constexpr std::uint32_t kMaximumTextLongs = 256;
constexpr std::uint32_t kMaximumAtoms = 64;

struct Free {
    void operator()(void* p) const { std::free(p); }
};
// Frees the reply that xcb allocated with malloc. Value pointers taken from a reply point into it,
// so they must not outlive this owner.
template <class T>
using Reply = std::unique_ptr<T, Free>;

}  // namespace

struct ActiveWindowWatcher::Impl {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::vector<std::filesystem::path> dataDirectories;
    xcb_atom_t activeWindow = 0, windowType = 0, typeNormal = 0, typeDialog = 0, typeUtility = 0, gtkApplicationID = 0,
               utf8String = 0, windowPID = 0;

    xcb_atom_t atom(const char* name) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // Waits for the answer. With no error pointer given, xcb drops a failure such as a vanished
    // window and returns null, so callers must test the reply. longs counts 32-bit units.
    Reply<xcb_get_property_reply_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                             std::uint32_t longs) {
        return Reply<xcb_get_property_reply_t>(
            xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, longs), nullptr));
    }

    std::optional<std::string> text(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        auto reply = property(window, name, type, kMaximumTextLongs);
        // A missing property has format 0. A value over 1024 bytes, or a non-empty one of another
        // type, leaves bytes_after above 0 and is refused, not cut short.
        if (!reply || reply->format != 8 || reply->bytes_after > 0) return std::nullopt;
        const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
        return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }

    bool isOrdinaryWindow(xcb_window_t window) {
        auto reply = property(window, windowType, XCB_ATOM_ATOM, kMaximumAtoms);
        // A vanished window also passes here; desktopID() then finds no text, so current() still
        // gives nothing.
        if (!reply || reply->type == XCB_ATOM_NONE) return true;  // no type: a normal window
        if (reply->format != 32) return false;
        auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        // The length is in bytes, 4 for each atom. A property of another type yields no value, so
        // count is 0 and the window is refused.
        int count = xcb_get_property_value_length(reply.get()) / 4;
        // The first type the client lists is its preferred one.
        return count > 0 && (atoms[0] == typeNormal || atoms[0] == typeDialog || atoms[0] == typeUtility);
    }

    std::optional<std::uint32_t> processID(xcb_window_t window) {
        auto reply = property(window, windowPID, XCB_ATOM_CARDINAL, 1);
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
        std::uint32_t pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        if (pid == 0) return std::nullopt;
        return pid;
    }

    std::optional<std::string> desktopID(xcb_window_t window) {
        if (auto id = text(window, gtkApplicationID, utf8String); id && isValidDesktopID(*id)) return id;
        auto wmClass = text(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        if (!wmClass) return std::nullopt;
        // Two NUL-terminated strings: instance, then class.
        std::size_t split = wmClass->find('\0');
        if (split == std::string::npos) return std::nullopt;
        // For "editor\0Editor\0" split is 6, the rest is "Editor\0", and cutting at its NUL leaves
        // "Editor". A value without the last NUL gives the same.
        std::string className = wmClass->substr(split + 1);
        if (auto end = className.find('\0'); end != std::string::npos) className.resize(end);
        if (!isValidDesktopID(className)) return std::nullopt;
        return className;
    }
};

ActiveWindowWatcher::ActiveWindowWatcher(const std::string& display, std::vector<std::filesystem::path> dataDirectories)
    : impl_(std::make_unique<Impl>()) {
    int screenNumber = 0;
    impl_->connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    // xcb_connect returns an object even on failure, and it still has to be disconnected. The
    // destructor does not run when the constructor throws, so that happens here.
    if (xcb_connection_has_error(impl_->connection)) {
        xcb_disconnect(impl_->connection);
        impl_->connection = nullptr;
        throw base::Error("platform.X11", "connectionFailed", 1,
                          "Cannot connect to the X display " + (display.empty() ? std::string("$DISPLAY") : display));
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(impl_->connection));
    // Display ":0.1" gives screenNumber 1, so one step reaches its screen.
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    impl_->root = screens.data->root;
    impl_->dataDirectories = std::move(dataDirectories);
    impl_->activeWindow = impl_->atom("_NET_ACTIVE_WINDOW");
    impl_->windowType = impl_->atom("_NET_WM_WINDOW_TYPE");
    impl_->typeNormal = impl_->atom("_NET_WM_WINDOW_TYPE_NORMAL");
    impl_->typeDialog = impl_->atom("_NET_WM_WINDOW_TYPE_DIALOG");
    impl_->typeUtility = impl_->atom("_NET_WM_WINDOW_TYPE_UTILITY");
    impl_->gtkApplicationID = impl_->atom("_GTK_APPLICATION_ID");
    impl_->utf8String = impl_->atom("UTF8_STRING");
    impl_->windowPID = impl_->atom("_NET_WM_PID");
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Only changes after this request are reported, so the first state has to come from current().
    // Without the flush the request could sit in xcb's buffer while a loop waits on the
    // descriptor.
    xcb_change_window_attributes(impl_->connection, impl_->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(impl_->connection);
}

ActiveWindowWatcher::~ActiveWindowWatcher() {
    if (impl_->connection) xcb_disconnect(impl_->connection);
}

bool ActiveWindowWatcher::connected() const { return xcb_connection_has_error(impl_->connection) == 0; }

// Waiting for a reply can move events from the socket into xcb's queue, so
// takeActiveWindowChange() may have something to report while this descriptor stays quiet.
int ActiveWindowWatcher::fileDescriptor() const { return xcb_get_file_descriptor(impl_->connection); }

std::optional<ActiveApplication> ActiveWindowWatcher::current() {
    if (!connected()) return std::nullopt;
    auto reply = impl_->property(impl_->root, impl_->activeWindow, XCB_ATOM_WINDOW, 1);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
    xcb_window_t window = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    if (window == 0 || !impl_->isOrdinaryWindow(window)) return std::nullopt;
    std::optional<std::string> id = impl_->desktopID(window);
    if (!id) return std::nullopt;
    return ActiveApplication{window, *id, desktopEntryName(impl_->dataDirectories, *id), impl_->processID(window)};
}

// Empties the queue even after a match, so several changes collapse into one true.
bool ActiveWindowWatcher::takeActiveWindowChange() {
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(impl_->connection)) {
        // The top bit marks events sent by another client and is masked off before comparing.
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if (notify->window == impl_->root && notify->atom == impl_->activeWindow) changed = true;
        }
        std::free(event);
    }
    return changed;
}

bool ActiveWindowWatcher::activate(std::uint32_t window) {
    if (!connected() || window == 0) return false;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = impl_->activeWindow;
    message.data.data32[0] = 2;  // source: a pager-like tool acting for the user
    message.data.data32[1] = XCB_CURRENT_TIME;
    // The checked form lets xcb_request_check wait for the server's verdict. Success means the
    // event was accepted, not that the window manager has activated the window.
    xcb_void_cookie_t cookie = xcb_send_event_checked(
        impl_->connection, 0, impl_->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&message));
    xcb_generic_error_t* error = xcb_request_check(impl_->connection, cookie);
    std::free(error);
    return error == nullptr;
}

bool ActiveWindowWatcher::modifiersHeld() {
    if (!connected()) return false;
    Reply<xcb_get_modifier_mapping_reply_t> mapping(
        xcb_get_modifier_mapping_reply(impl_->connection, xcb_get_modifier_mapping(impl_->connection), nullptr));
    Reply<xcb_query_keymap_reply_t> keymap(
        xcb_query_keymap_reply(impl_->connection, xcb_query_keymap(impl_->connection), nullptr));
    if (!mapping || !keymap) return false;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping.get());
    int perModifier = mapping->keycodes_per_modifier;
    // Rows: Shift, Lock, Control, Mod1..Mod5. Lock is a toggle, not a held key.
    for (int row = 0; row < 8; ++row) {
        if (row == 1) continue;
        for (int i = 0; i < perModifier; ++i) {
            // With 4 codes per modifier, Control's row 2 covers codes[8] to codes[11]; 0 marks an
            // empty slot. The keymap holds one bit per key, so code 50 is bit 2 of keys[6].
            xcb_keycode_t code = codes[row * perModifier + i];
            if (code != 0 && (keymap->keys[code / 8] & (1 << (code % 8)))) return true;
        }
    }
    return false;
}

}  // namespace platform::x11
