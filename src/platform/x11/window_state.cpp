/*
 * Sets and reads a window's taskbar and pager hints through its _NET_WM_STATE property. The setter
 * takes one of two paths by map state: a message to the root window for a mapped window, an edit
 * of the property for an unmapped one. The edit and the query share one reader of the current atom
 * list.
 */
#include "platform/x11/window_state.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <vector>

namespace platform::x11 {
namespace {

// A window's state list is short; more than this is not a state list.
constexpr long kMaximumStates = 64;

// Yields an empty list when the property is missing, has another type or cannot be read, so
// callers treat all of these as no state set.
std::vector<Atom> netWmState(Display* display, Window window) {
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> atoms;
    if (XGetWindowProperty(display, window, state, 0, kMaximumStates, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        type == XA_ATOM && format == 32 && data) {
        // Xlib hands back format 32 data as an array of C longs, even where long has 64 bits,
        // which is why it can be read as Atom values directly.
        const auto* values = reinterpret_cast<const Atom*>(data);
        atoms.assign(values, values + count);
    }
    if (data) XFree(data);
    return atoms;
}

}  // namespace

void setSkipTaskbar(Display* display, Window window, bool skip) {
    if (!display || !window) return;
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom flags[] = {XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False),
                          XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False)};
    XWindowAttributes attributes{};
    // Anything but IsUnmapped counts as mapped, including a window that is not viewable because an
    // ancestor is unmapped.
    const bool mapped = XGetWindowAttributes(display, window, &attributes) && attributes.map_state != IsUnmapped;
    if (mapped) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = state;
        event.xclient.format = 32;
        event.xclient.data.l[0] = skip ? 1 : 0;  // _NET_WM_STATE_ADD or _REMOVE
        event.xclient.data.l[1] = static_cast<long>(flags[0]);
        event.xclient.data.l[2] = static_cast<long>(flags[1]);
        event.xclient.data.l[3] = 1;  // a normal application
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
    } else {
        // The whole property is replaced below, so the present list is read first to keep
        // unrelated states. With {A, SKIP_TASKBAR}, skip adds only SKIP_PAGER, and no skip leaves
        // {A}.
        std::vector<Atom> atoms = netWmState(display, window);
        for (Atom flag : flags) {
            const bool present = std::find(atoms.begin(), atoms.end(), flag) != atoms.end();
            if (skip && !present) atoms.push_back(flag);
            if (!skip && present) atoms.erase(std::remove(atoms.begin(), atoms.end(), flag), atoms.end());
        }
        XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    }
    // Both paths only queue a request in Xlib's buffer; the flush sends it even if the caller
    // makes no further X call.
    XFlush(display);
}

bool skipsTaskbar(Display* display, Window window) {
    if (!display || !window) return false;
    const Atom flag = XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False);
    const std::vector<Atom> atoms = netWmState(display, window);
    return std::find(atoms.begin(), atoms.end(), flag) != atoms.end();
}

}  // namespace platform::x11
