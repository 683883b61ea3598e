#pragma once
// The seat's keyboard taken through an input method's keyboard grab, to see
// a key go up that the compositor kept for a binding. sway hands the press
// of a bound key to no client and later sends a key's release only to the
// client that saw its press, so no window learns that the key went up,
// even where sway itself no longer runs the key's release binding (it
// drops it when another key goes down during the hold); a keyboard grab
// receives that release all the same. Where sway runs the release binding,
// it hands that release to the binding alone: the grab does not see it.
// The grab tells the key by its keysym in the keymap the compositor hands
// it. As it begins, the compositor also hands it the modifiers down on the
// seat's keyboard, the only keys held from before that it learns of.
//
// While the grab lives, keys pressed meanwhile reach it instead of the
// focused window, which keeps the focus; what the grab receives is not
// passed on. A key whose press a window saw is still released to that
// window, so none is left held there. The grab ends with the object or with
// the connection, so a crashed process leaves the keyboard as it was.
//
// One thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wayland/wayland_connection.h"

namespace platform::wayland {

class HeldKeyGrab {
public:
    // The largest keymap read; a desktop's is tens of kilobytes.
    static constexpr std::size_t kMaximumKeymapBytes = 1u << 20;

    // Takes the keyboard at once, to see the key of `keysym` go up (a
    // letter in either case) and whether the modifiers named in `modifiers`
    // (xkb's names, as sway's bindings use them: "Control", "Mod1", "Shift",
    // "Mod4") are down. Throws WaylandError when the compositor cannot be
    // reached, offers no input methods, its seat has no keyboard or none in
    // use (the last one to send a key has gone), or another input method
    // serves the seat.
    HeldKeyGrab(const std::string& socket, std::uint32_t keysym, std::vector<std::string> modifiers = {},
                WaylandLimits limits = {});
    ~HeldKeyGrab();
    HeldKeyGrab(const HeldKeyGrab&) = delete;
    HeldKeyGrab& operator=(const HeldKeyGrab&) = delete;

    // The connection's descriptor, readable when events wait.
    int fileDescriptor() const;
    // Reads the events that arrived, without waiting; true once the key
    // went up. Throws WaylandError when the connection broke.
    bool dispatch();
    // Whether every modifier named at construction is down on the keyboard
    // the keys come from, as of the events read so far (right after
    // construction: as the grab began). False when none was named, or the
    // keymap has no such modifier.
    bool modifiersDown() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::wayland
