#pragma once
// A keyboard of our own on the compositor's seat (the virtual-keyboard
// protocol of wlroots compositors), to send a key chord such as the paste
// keys to the focused window. It carries a keymap of its own (see
// VirtualKeymap), so the keys mean the same whatever layout the user has;
// each press hands it to the compositor again, which may have put another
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

    // Presses the modifiers and the key, then releases them in reverse.
    // False when a keysym has no name or the compositor refused the keys.
    bool post(const x11::KeyChord& chord);
    // The two halves of post, for a chord held a while (the press gives a
    // new keysym its key; the release lets go of what a press held).
    bool press(const x11::KeyChord& chord);
    bool release(const x11::KeyChord& chord);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::wayland
