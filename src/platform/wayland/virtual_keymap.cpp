/*
 * Gives keysyms keycodes of their own and writes them out as an XKB keymap. The constructor claims
 * the first keycodes for the modifiers and the paste key; keycodeFor then adds a key for a keysym
 * it has not met. keys_ holds them in keycode order for text(), while keycodes_ answers lookups,
 * so a new key has to go into both.
 */
#include "platform/wayland/virtual_keymap.h"

#include "platform/x11/key_translation.h"

namespace platform::wayland {
namespace {

struct ModifierKey {
    x11::KeySymbol keysym;
    const char* modifier;  // the real modifier it maps to
    std::uint32_t mask;    // that modifier's bit: real modifiers come first in every keymap
};

constexpr ModifierKey kModifierKeys[] = {
    {0xffe1, "Shift", 1},    // Shift_L
    {0xffe3, "Control", 4},  // Control_L
    {0xffe9, "Mod1", 8},     // Alt_L
    {0xffeb, "Mod4", 64},    // Super_L
};

constexpr x11::KeySymbol kPasteKey = 0x76;  // v

const ModifierKey* modifierKey(x11::KeySymbol keysym) {
    for (const ModifierKey& key : kModifierKeys)
        if (key.keysym == keysym) return &key;
    return nullptr;
}

}  // namespace

VirtualKeymap::VirtualKeymap() {
    // Keycodes go by position: with a name found for each keysym, Shift_L gets 9, Control_L 10,
    // Alt_L 11, Super_L 12 and v 13.
    for (const ModifierKey& key : kModifierKeys) keycodeFor(key.keysym);
    keycodeFor(kPasteKey);
}

std::optional<std::uint32_t> VirtualKeymap::keycodeFor(x11::KeySymbol keysym) {
    if (std::optional<std::uint32_t> known = existingKeycode(keysym)) return known;
    const std::uint32_t keycode = kFirstKeycode + static_cast<std::uint32_t>(keys_.size());
    // Keycodes 9 to 254 can be given out, 246 in all; the next would be 9 + 246 = 255, the
    // reserved one. Keys are never removed, so the size never leads back to a keycode in use.
    if (keycode >= kReservedKeycode) return std::nullopt;
    std::optional<std::string> name = x11::keysymName(keysym);
    if (!name) return std::nullopt;
    keys_.push_back({keycode, *name, keysym});
    keycodes_.emplace(keysym, keycode);
    return keycode;
}

std::optional<std::uint32_t> VirtualKeymap::existingKeycode(x11::KeySymbol keysym) const {
    auto found = keycodes_.find(keysym);
    if (found == keycodes_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::uint32_t> VirtualKeymap::modifierMask(x11::KeySymbol keysym) {
    if (const ModifierKey* key = modifierKey(keysym)) return key->mask;
    return std::nullopt;
}

std::string VirtualKeymap::text() const {
    std::string keycodes, symbols;
    for (const Key& key : keys_) {
        const std::string keyName = "<K" + std::to_string(key.keycode) + ">";
        keycodes += "    " + keyName + " = " + std::to_string(key.keycode) + ";\n";
        std::string levels = key.name;
        // A letter's second level, so Shift with it still names the letter.
        if (key.name.size() == 1 && key.name[0] >= 'a' && key.name[0] <= 'z')
            levels += ", " + std::string(1, static_cast<char>(key.name[0] - 'a' + 'A'));
        // For v the entry reads [ v, V ]; a longer name such as Shift_L keeps its single level.
        symbols += "    key " + keyName + " { [ " + levels + " ] };\n";
        if (const ModifierKey* modifier = modifierKey(key.keysym))
            symbols += "    modifier_map " + std::string(modifier->modifier) + " { " + keyName + " };\n";
    }
    // Declared without symbols, just to make 255 the highest keycode.
    const std::string reserved = "<K" + std::to_string(kReservedKeycode) + ">";
    keycodes += "    " + reserved + " = " + std::to_string(kReservedKeycode) + ";\n";
    return "xkb_keymap {\n  xkb_keycodes \"vantoril\" {\n    minimum = 8;\n    maximum = 255;\n" + keycodes +
           "  };\n  xkb_types \"vantoril\" { include \"complete\" };\n"
           "  xkb_compat \"vantoril\" { include \"complete\" };\n  xkb_symbols \"vantoril\" {\n" +
           symbols + "  };\n};\n";
}

}  // namespace platform::wayland
