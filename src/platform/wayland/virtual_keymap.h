#pragma once
// The keymap of our virtual keyboard. Each keysym we send gets a key of its
// own the first time and keeps it for the life of the keymap, so the keymap
// changes only when a keysym is new and a held key never changes meaning.
// It starts with the modifiers and the paste key, so paste chords never
// change it.
//
// The highest keycode belongs to a key we never press: GTK 3 on Wayland
// looks keysyms up in the keycodes below the keymap's highest one only, so
// its key bindings (Ctrl+V, BackSpace, ...) would miss a key there, while
// letters still type through its input method.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/paste_chord.h"

namespace platform::wayland {

class VirtualKeymap {
public:
    // XKB keycodes (evdev codes are 8 lower). Clients of X11 take codes up
    // to 255 only.
    static constexpr std::uint32_t kFirstKeycode = 9;
    static constexpr std::uint32_t kReservedKeycode = 255;

    VirtualKeymap();

    // The keycode of the keysym's key, giving it one when it has none;
    // nothing for a keysym without a name or when every keycode is taken.
    std::optional<std::uint32_t> keycodeFor(x11::KeySymbol keysym);
    // The keycode the keysym already has, without giving it one.
    std::optional<std::uint32_t> existingKeycode(x11::KeySymbol keysym) const;
    // The modifier bit a modifier keysym sets (Shift, Control, Alt, Super),
    // or nothing for a keysym that is no modifier of ours.
    static std::optional<std::uint32_t> modifierMask(x11::KeySymbol keysym);

    // The keymap in XKB text form.
    std::string text() const;

private:
    struct Key {
        std::uint32_t keycode;
        std::string name;  // the keysym's XKB name
        x11::KeySymbol keysym;
    };
    std::vector<Key> keys_;
    std::map<x11::KeySymbol, std::uint32_t> keycodes_;
};

}  // namespace platform::wayland
