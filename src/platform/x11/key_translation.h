#pragma once
// Translation between the stored form of keyboard shortcuts and the X
// server's keys. A stored key code names a physical key by its position on
// an ANSI keyboard (0 is the key left of S, 6 the key right of left Shift,
// 49 the space bar, ...), whatever the layout prints on it; the modifier
// flag masks name Control, Alt, Shift and Super. So stored shortcuts keep
// their values while the X server sees its own keycodes and state bits.
//
// `KeyboardMap` decides what a key means for both sides of the shortcut:
// the recorder turns the key the user pressed into its stored code, and the
// key monitor turns the stored code back into the keycode it grabs and
// listens for. Both go through the XKB key names (AB01, SPCE, ...) the
// server gives its keycodes, so a layout that moves letters (QWERTZ, AZERTY)
// moves what the key prints, never which key is meant.
//
// Modifier correspondence: Control <-> ControlMask, Alt <-> Mod1,
// Shift <-> ShiftMask, Super <-> Mod4.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct _XDisplay;

namespace platform::x11 {

using KeySym = unsigned long;

// The keysym of a stored key code on the ANSI (US) layout, or nothing for a
// code with no key there.
std::optional<KeySym> keysymForStoredKeyCode(std::uint16_t keyCode) noexcept;
// The keysym's XKB name ("space", "d", "F5"), as compositor configurations
// and shortcut triggers write keys; nothing for a keysym without one.
std::optional<std::string> keysymName(KeySym keysym);

// The stored key code of the key that types keysym on the ANSI (US) layout;
// upper-case letters map like lower-case ones and keypad Enter like Return.
// Nothing when the key has no code. Used where no keycode is known.
std::optional<std::uint16_t> storedKeyCodeForKeysym(KeySym keysym) noexcept;

// A key as a key event reports it: the X keycode (0 when unknown, as for an
// event a toolkit made up) and the keysym it typed.
struct PressedKey {
    unsigned int keycode = 0;
    KeySym keysym = 0;
};

// One X server's keyboard as the stored form needs it: which physical key
// each keycode is, and what the active layout group prints on it without
// modifiers. A snapshot: read it again after the layout changed, for the
// printed keysyms (the physical keys stay).
class KeyboardMap {
public:
    // Knows no keycodes: keys are told apart by their keysym on the ANSI
    // layout alone (a toolkit without an X server).
    KeyboardMap() = default;
    // keyNames: keycode to XKB key name; printed: keycode to the keysym the
    // active group prints at its first level.
    KeyboardMap(std::map<unsigned int, std::string> keyNames, std::map<unsigned int, KeySym> printed);

    // Reads the core keyboard of display: its key names and the keysyms of
    // the group in use. A server without XKB key names gives the keycodes
    // of the ANSI keysyms in its current mapping instead.
    static KeyboardMap read(_XDisplay* display);

    // What a pressed key means in the stored form: the stored code of its
    // physical key when the keycode is known, else that of its keysym on the
    // ANSI layout. Nothing for keys the stored form cannot name.
    std::optional<std::uint16_t> storedKeyCode(const PressedKey& key) const;
    // The keycode of the physical key a stored code names, the one to grab
    // and listen for; nothing when this keyboard has no such key.
    std::optional<unsigned int> keycodeFor(std::uint16_t storedKeyCode) const;
    // The keysym the active group prints on the key without modifiers, or
    // nothing when unknown.
    std::optional<KeySym> printedKeysym(unsigned int keycode) const;

private:
    std::map<unsigned int, std::uint16_t> storedByKeycode_;
    std::map<std::uint16_t, unsigned int> keycodeByStored_;
    std::map<unsigned int, KeySym> printed_;
};

// The text a keysym types, in UTF-8: Latin-1 and Unicode keysyms; nothing
// for the others (function keys, dead keys, ...).
std::optional<std::string> keysymText(KeySym keysym);

// Key-event flag masks of the stored form.
inline constexpr std::uint64_t kStoredShiftFlag = 0x20000;
inline constexpr std::uint64_t kStoredControlFlag = 0x40000;
inline constexpr std::uint64_t kStoredAltFlag = 0x80000;
inline constexpr std::uint64_t kStoredSuperFlag = 0x100000;

// X core state bits (ShiftMask, LockMask, ControlMask, Mod1..Mod5) to the
// stored flag masks; Lock, NumLock (Mod2) and the others are ignored.
std::uint64_t storedFlagsForXState(unsigned int state) noexcept;
// The stored flag masks to X core state bits.
unsigned int xStateForStoredFlags(std::uint64_t flags) noexcept;

}  // namespace platform::x11
