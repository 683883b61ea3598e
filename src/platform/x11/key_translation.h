#pragma once
// Translation between the stored form of keyboard shortcuts (the classic Mac
// virtual key codes of an ANSI keyboard and the key-event flag masks) and
// X11 keysyms and core modifier state bits, so that stored shortcuts keep
// their values while the X server sees its own.
//
// Modifier correspondence: Control <-> ControlMask, Option <-> Mod1 (Alt),
// Shift <-> ShiftMask, Command <-> Mod4 (Super).
#include <cstdint>
#include <optional>

namespace platform::x11 {

using KeySym = unsigned long;

// The keysym of a stored key code, or nothing for a code with no key here.
std::optional<KeySym> keysymForMacKeyCode(std::uint16_t keyCode) noexcept;
// The stored key code of a keysym; upper-case letters map like lower-case
// ones and keypad Enter like Return. Nothing when the key has no code.
std::optional<std::uint16_t> macKeyCodeForKeysym(KeySym keysym) noexcept;

// Key-event flag masks of the stored form.
inline constexpr std::uint64_t kMacShiftFlag = 0x20000;
inline constexpr std::uint64_t kMacControlFlag = 0x40000;
inline constexpr std::uint64_t kMacOptionFlag = 0x80000;
inline constexpr std::uint64_t kMacCommandFlag = 0x100000;

// X core state bits (ShiftMask, LockMask, ControlMask, Mod1..Mod5) to the
// stored flag masks; Lock, NumLock (Mod2) and the others are ignored.
std::uint64_t macFlagsForXState(unsigned int state) noexcept;
// The stored flag masks to X core state bits.
unsigned int xStateForMacFlags(std::uint64_t flags) noexcept;

}  // namespace platform::x11
