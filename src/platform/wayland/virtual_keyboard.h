#pragma once
// A keyboard of our own on the compositor's seat (the virtual-keyboard
// protocol of wlroots compositors), to send a key chord such as the paste
// keys to the focused window. It carries a small keymap made for the chord,
// so the keys mean the same whatever layout the user has.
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
    // The two halves of post, for a chord held a while (the press loads
    // the chord's keymap; the release lets go of what the last press held).
    bool press(const x11::KeyChord& chord);
    bool release(const x11::KeyChord& chord);

    // The XKB keymap text that gives each of the chord's keysyms a key of
    // its own (keycodes from 9 on, in the chord's order, the key last).
    static std::optional<std::string> keymapFor(const x11::KeyChord& chord);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::wayland
