/*
 * Links stored codes, XKB position names and ANSI keysyms through one table. KeyboardMap::read
 * gathers key names and printed keysyms from the server, and the constructor resolves the names
 * against the table into one map for each direction. Lookups afterwards use only those maps and
 * the table, without contacting the server. The free functions need no display at all.
 */
#include "platform/x11/key_translation.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/text/utf8.h"

namespace platform::x11 {
namespace {

// One physical key: its stored code, the XKB name of its position and what
// the ANSI (US) layout prints on it (none for a key that layout lacks).
struct KeyPosition {
    std::uint16_t code;
    std::string_view name;
    // 0 marks a key found by position only; searches by code or keysym must pass over it.
    KeySym ansi;
};

// The declared size must match the rows. A shorter list would be padded with rows of code 0 and an
// empty name, and a keycode the server leaves unnamed would then match one and read as the key of
// code 0.
constexpr std::array<KeyPosition, 76> kKeys = {{
    {0, "AC01", XK_a},
    {1, "AC02", XK_s},
    {2, "AC03", XK_d},
    {3, "AC04", XK_f},
    {4, "AC06", XK_h},
    {5, "AC05", XK_g},
    {6, "AB01", XK_z},
    {7, "AB02", XK_x},
    {8, "AB03", XK_c},
    {9, "AB04", XK_v},
    {10, "LSGT", 0},
    {11, "AB05", XK_b},
    {12, "AD01", XK_q},
    {13, "AD02", XK_w},
    {14, "AD03", XK_e},
    {15, "AD04", XK_r},
    {16, "AD06", XK_y},
    {17, "AD05", XK_t},
    {18, "AE01", XK_1},
    {19, "AE02", XK_2},
    {20, "AE03", XK_3},
    {21, "AE04", XK_4},
    {22, "AE06", XK_6},
    {23, "AE05", XK_5},
    {24, "AE12", XK_equal},
    {25, "AE09", XK_9},
    {26, "AE07", XK_7},
    {27, "AE11", XK_minus},
    {28, "AE08", XK_8},
    {29, "AE10", XK_0},
    {30, "AD12", XK_bracketright},
    {31, "AD09", XK_o},
    {32, "AD07", XK_u},
    {33, "AD11", XK_bracketleft},
    {34, "AD08", XK_i},
    {35, "AD10", XK_p},
    {36, "RTRN", XK_Return},
    {37, "AC09", XK_l},
    {38, "AC07", XK_j},
    {39, "AC11", XK_apostrophe},
    {40, "AC08", XK_k},
    {41, "AC10", XK_semicolon},
    {42, "BKSL", XK_backslash},
    {43, "AB08", XK_comma},
    {44, "AB10", XK_slash},
    {45, "AB06", XK_n},
    {46, "AB07", XK_m},
    {47, "AB09", XK_period},
    {48, "TAB", XK_Tab},
    {49, "SPCE", XK_space},
    {50, "TLDE", XK_grave},
    {51, "BKSP", XK_BackSpace},
    {53, "ESC", XK_Escape},
    {96, "FK05", XK_F5},
    {97, "FK06", XK_F6},
    {98, "FK07", XK_F7},
    {99, "FK03", XK_F3},
    {100, "FK08", XK_F8},
    {101, "FK09", XK_F9},
    {103, "FK11", XK_F11},
    {109, "FK10", XK_F10},
    {111, "FK12", XK_F12},
    {115, "HOME", XK_Home},
    {116, "PGUP", XK_Prior},
    {117, "DELE", XK_Delete},
    {118, "FK04", XK_F4},
    {119, "END", XK_End},
    {120, "FK02", XK_F2},
    {121, "PGDN", XK_Next},
    {122, "FK01", XK_F1},
    {123, "LEFT", XK_Left},
    {124, "RGHT", XK_Right},
    {125, "DOWN", XK_Down},
    {126, "UP", XK_Up},
    {105, "FK13", XK_F13},
    {107, "FK14", XK_F14},
}};

// Keysyms that stand for a Unicode code point: the offset plus the point.
constexpr KeySym kUnicodeKeysymOffset = 0x01000000;
// Unicode keysyms start at U+0100 here because Latin-1 characters have keysyms equal to their own
// values.
constexpr KeySym kFirstUnicodeKeysym = 0x01000100;
constexpr KeySym kLastUnicodeKeysym = 0x0110ffff;

// Keypad Enter reads as Return; the shortcut grabs the main Return key.
constexpr std::string_view kKeypadEnterName = "KPEN";

// Both conversions walk this one table, so a flag turned into a mask always turns back into the
// same flag.
constexpr std::array<std::pair<std::uint64_t, unsigned int>, 4> kModifiers = {{
    {kStoredShiftFlag, ShiftMask},
    {kStoredControlFlag, ControlMask},
    {kStoredAltFlag, Mod1Mask},
    {kStoredSuperFlag, Mod4Mask},
}};

const KeyPosition* positionNamed(std::string_view name) {
    for (const KeyPosition& key : kKeys)
        if (key.name == name) return &key;
    return nullptr;
}

}  // namespace

std::optional<KeySym> keysymForStoredKeyCode(std::uint16_t keyCode) noexcept {
    for (const KeyPosition& key : kKeys)
        if (key.code == keyCode && key.ansi != 0) return key.ansi;
    return std::nullopt;
}

std::optional<std::string> keysymName(KeySym keysym) {
    // Xlib names a Unicode keysym outside its table with a string it
    // allocates for each call and never frees; the same "U" name is written
    // here instead (four hex digits for the basic plane, eight beyond it).
    if (keysym >= kFirstUnicodeKeysym && keysym <= kLastUnicodeKeysym) {
        // 0x010020AC leaves 0x20AC and gives "U20AC"; 0x0101F600 leaves 0x1F600 and gives
        // "U0001F600".
        const unsigned long codePoint = keysym - kUnicodeKeysymOffset;
        char name[16];
        std::snprintf(name, sizeof name, codePoint > 0xffff ? "U%08lX" : "U%04lX", codePoint);
        return std::string(name);
    }
    const char* name = XKeysymToString(keysym);
    if (!name || !*name) return std::nullopt;
    return std::string(name);
}

std::optional<std::uint16_t> storedKeyCodeForKeysym(KeySym keysym) noexcept {
    // The table lists letters in lower case only, so XK_Q must become XK_q before the search finds
    // code 12.
    if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
    if (keysym == XK_KP_Enter) keysym = XK_Return;
    // Without this test a zero keysym would match the LSGT row, whose ansi is 0, and return code
    // 10.
    if (keysym == 0) return std::nullopt;
    for (const KeyPosition& key : kKeys)
        if (key.ansi == keysym) return key.code;
    return std::nullopt;
}

KeyboardMap::KeyboardMap(std::map<unsigned int, std::string> keyNames, std::map<unsigned int, KeySym> printed)
    : printed_(std::move(printed)) {
    for (const auto& [keycode, name] : keyNames) {
        if (name == kKeypadEnterName) {
            // Only the keycode-to-code direction is filled: a pressed keypad Enter reads as 36,
            // while keycodeFor(36) still gives the RTRN key.
            storedByKeycode_[keycode] = 36;
            continue;
        }
        const KeyPosition* key = positionNamed(name);
        // Keys outside the table stay out of both maps, which is how storedKeyCode later knows to
        // return nothing for them.
        if (!key) continue;
        storedByKeycode_[keycode] = key->code;
        keycodeByStored_.try_emplace(key->code, keycode);  // the lowest keycode of a doubled name
    }
}

KeyboardMap KeyboardMap::read(_XDisplay* display) {
    std::map<unsigned int, std::string> names;
    std::map<unsigned int, KeySym> printed;
    XkbDescPtr keyboard = XkbGetMap(display, XkbKeySymsMask, XkbUseCoreKbd);
    XkbStateRec state{};
    // The order matters: XkbGetNames fills in the description that XkbGetMap allocated, and the
    // names are read only after it succeeds. If any step fails, the whole read falls back to
    // keysyms.
    if (keyboard && XkbGetNames(display, XkbKeyNamesMask, keyboard) == Success && keyboard->names &&
        keyboard->names->keys && XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
        for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code; ++keycode) {
            const char* name = keyboard->names->keys[keycode].name;
            // XKB names are four bytes with no terminator when full: "AC01" fills them all, "TAB"
            // ends early. The length bound keeps the read inside the field.
            names.emplace(keycode, std::string(name, ::strnlen(name, XkbKeyNameLength)));
            const int groups = XkbKeyNumGroups(keyboard, keycode);
            // A key without symbols has no groups, and the remainder below would divide by zero.
            // Its name is already stored, so it can still be grabbed.
            if (groups == 0) continue;
            // A group past the key's own groups wraps, as the server reads it.
            if (KeySym keysym = XkbKeySymEntry(keyboard, keycode, 0, state.group % groups))
                printed.emplace(keycode, keysym);
        }
    } else {
        // No key names: the keys of the ANSI keysyms in the current mapping.
        for (const KeyPosition& key : kKeys)
            if (key.ansi != 0)
                if (KeyCode keycode = XKeysymToKeycode(display, key.ansi)) {
                    // emplace keeps the first entry, so if two table keysyms share a keycode, the
                    // earlier row decides its name and printed keysym.
                    names.emplace(keycode, std::string(key.name));
                    printed.emplace(keycode, key.ansi);
                }
    }
    // True frees the description with all its parts, names included; the maps hold copies by now.
    // The fallback branch can also arrive here with a description to free.
    if (keyboard) XkbFreeKeyboard(keyboard, 0, True);
    return KeyboardMap(std::move(names), std::move(printed));
}

std::optional<std::uint16_t> KeyboardMap::storedKeyCode(const PressedKey& key) const {
    // The keysym is consulted only when the keycode is 0 or the map is empty. A known keycode
    // missing from the map gives nothing, since its keysym could name a different physical key
    // from the one pressed.
    if (key.keycode != 0 && !storedByKeycode_.empty()) {
        auto found = storedByKeycode_.find(key.keycode);
        if (found == storedByKeycode_.end()) return std::nullopt;
        return found->second;
    }
    return storedKeyCodeForKeysym(key.keysym);
}

std::optional<unsigned int> KeyboardMap::keycodeFor(std::uint16_t storedKeyCode) const {
    auto found = keycodeByStored_.find(storedKeyCode);
    if (found == keycodeByStored_.end()) return std::nullopt;
    return found->second;
}

std::optional<KeySym> KeyboardMap::printedKeysym(unsigned int keycode) const {
    auto found = printed_.find(keycode);
    if (found == printed_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> keysymText(KeySym keysym) {
    char32_t scalar = 0;
    // The gap from 0x7f to 0x9f is control characters, and XK_Return (0xff0d) lies outside both
    // ranges, so neither yields text.
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
        scalar = static_cast<char32_t>(keysym);  // Latin-1 keysyms are their characters
    } else if (keysym >= 0x1000100 && keysym <= 0x110ffff) {
        // 0x010020AC becomes U+20AC, which takes three bytes in UTF-8.
        scalar = static_cast<char32_t>(keysym - 0x1000000);  // the Unicode keysyms
    } else {
        return std::nullopt;
    }
    std::string text;
    base::text::appendScalar(text, scalar);
    return text;
}

std::uint64_t storedFlagsForXState(unsigned int state) noexcept {
    std::uint64_t flags = 0;
    // Shift, Control and NumLock held give state 0x15; the first two become 0x20000 and 0x40000,
    // and the result is 0x60000.
    for (const auto& [flag, mask] : kModifiers)
        if (state & mask) flags |= flag;
    return flags;
}

unsigned int xStateForStoredFlags(std::uint64_t flags) noexcept {
    unsigned int state = 0;
    // Flags outside the table are dropped, so the result holds no lock bits: 0x60000 gives 0x5,
    // Shift and Control.
    for (const auto& [flag, mask] : kModifiers)
        if (flags & flag) state |= mask;
    return state;
}

}  // namespace platform::x11
