#pragma once
// A keyboard of our own on the compositor's seat (the virtual-keyboard
// protocol of wlroots compositors), to send a key chord such as the paste
// keys to the focused window. It carries a keymap of its own (see
// VirtualKeymap), so the keys mean the same whatever layout the user has;
// each chord hands it to the compositor again, which may have put another
// in its place (sway does on a reload of its configuration).
//
// One thread at a time. The keyboard stays on the seat while the object
// lives: a seat without a keyboard gives windows no keyboard to listen to.
#include <memory>
#include <string>

#include "platform/wayland/wayland_connection.h"
#include "platform/x11/paste_chord.h"

namespace platform::wayland {

class VirtualKeyboard {
public:
    // Throws WaylandError when the compositor cannot be reached, offers no
    // virtual keyboard or seat, or refuses us one.
    explicit VirtualKeyboard(const std::string& socket, WaylandLimits limits = {});
    ~VirtualKeyboard();
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

    // Hands over the keymap, then presses the modifiers and the key and
    // releases them in reverse, the press and the release sent together in
    // one write, with the wait for the compositor's answer only after them:
    // a window repeats a key it sees held past its repeat delay, so a stall
    // between the halves (a slow round trip, a busy machine) would paste
    // many times. False, sending no key, when a keysym has no name or the
    // keymap was refused; false too when the compositor broke or did not
    // answer after the keys.
    bool post(const x11::KeyChord& chord);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::wayland
