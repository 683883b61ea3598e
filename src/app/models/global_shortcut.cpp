/*
 * Turns a recorded key event into a shortcut, and a shortcut into display text or JSON.
 * fromEvent() maps the event's flags to the stored modifier bits, refuses an empty set and asks
 * label() for the key's name. That label is stored with the shortcut, so displayText() and
 * decode() use it without looking the key up again.
 */
#include "app/models/global_shortcut.h"

#include <array>
#include <utility>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"

namespace vantoril::app {
namespace {

struct FlagMember {
    std::uint64_t mask;
    std::uint8_t member;
};
// Event flag masks and the stored bits they map to. The two orders differ (Shift has the lowest
// mask but the third bit), so a shift of the flags cannot replace the table.
constexpr std::array<FlagMember, 4> kFlagMembers = {{
    {0x40000, ShortcutModifiers::control},
    {0x80000, ShortcutModifiers::option},
    {0x20000, ShortcutModifiers::shift},
    {0x100000, ShortcutModifiers::command},
}};

// The key names Linux desktops print on shortcuts, in their usual order.
constexpr std::array<std::pair<std::uint8_t, std::string_view>, 4> kModifierNames = {{
    {ShortcutModifiers::control, "Ctrl"},
    {ShortcutModifiers::option, "Alt"},
    {ShortcutModifiers::shift, "Shift"},
    {ShortcutModifiers::command, "Super"},
}};

// These keys type blank or unprintable characters, or none, so they need fixed names. The table is
// searched from the start, so its order does not matter.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 26> kNamedKeys = {{
    {36, "Return"},  {48, "Tab"},     {49, "Space"},      {51, "Backspace"}, {53, "Esc"},     {96, "F5"},
    {97, "F6"},      {98, "F7"},      {99, "F3"},         {100, "F8"},       {101, "F9"},     {103, "F11"},
    {109, "F10"},    {111, "F12"},    {115, "Home"},      {116, "Page Up"},  {117, "Delete"}, {118, "F4"},
    {119, "End"},    {120, "F2"},     {121, "Page Down"}, {122, "F1"},       {123, "\u2190"}, {124, "\u2192"},
    {125, "\u2193"}, {126, "\u2191"},
}};

}  // namespace

// Flags 0xC0000 contain 0x40000 and 0x80000, giving 1|2 = 3. Flags without an entry in the table
// add nothing.
ShortcutModifiers ShortcutModifiers::fromEventFlags(std::uint64_t flags) noexcept {
    ShortcutModifiers set;
    for (const FlagMember& entry : kFlagMembers)
        if (flags & entry.mask) set.rawValue |= entry.member;
    return set;
}

std::string ShortcutModifiers::displayNames() const {
    std::string names;
    for (const auto& [member, name] : kModifierNames) {
        // A stored bit without a name is skipped, so a set of just bit 16 gives empty text
        // although isEmpty() is false.
        if (!contains(member)) continue;
        if (!names.empty()) names += '+';
        names += name;
    }
    return names;
}

std::string_view title(CaptureActivationBehavior behavior) {
    return behavior == CaptureActivationBehavior::hold ? "Hold to record" : "Press to start or stop";
}

std::string_view detail(CaptureActivationBehavior behavior) {
    return behavior == CaptureActivationBehavior::hold
               ? "Recording stops when the shortcut is released."
               : "Press once to start, then press the same shortcut again to finish.";
}

GlobalShortcut GlobalShortcut::defaultShortcut() { return GlobalShortcut{}; }

std::string GlobalShortcut::label(const ShortcutKeyEvent& event) {
    // Named keys go first: Space would otherwise be trimmed to nothing and shown as "Key 49".
    for (const auto& [code, name] : kNamedKeys)
        if (code == event.keyCode) return std::string(name);
    if (event.charactersIgnoringModifiers) {
        std::string text = base::text::uppercased(base::text::trimmed(*event.charactersIgnoringModifiers));
        // Text of white space alone falls through to the numbered label.
        if (!text.empty()) return text;
    }
    return "Key " + std::to_string(event.keyCode);
}

std::optional<GlobalShortcut> GlobalShortcut::fromEvent(const ShortcutKeyEvent& event) {
    ShortcutModifiers modifiers = ShortcutModifiers::fromEventFlags(event.modifierFlags);
    // Tested after the mapping, so a key pressed with just Caps Lock on counts as having no
    // modifier.
    if (modifiers.isEmpty()) return std::nullopt;
    return GlobalShortcut{event.keyCode, label(event), modifiers};
}

std::string GlobalShortcut::displayText() const {
    const std::string names = modifiers.displayNames();
    // The names can be empty, since decode() accepts a modifier value of 0 that fromEvent() would
    // refuse; the check avoids a leading "+".
    return names.empty() ? keyLabel : names + "+" + keyLabel;
}

GlobalShortcut GlobalShortcut::decode(const base::json::ObjectReader& reader) {
    GlobalShortcut shortcut;
    shortcut.keyCode = reader.required<std::uint16_t>("keyCode");
    shortcut.keyLabel = reader.required<std::string>("keyLabel");
    // The byte is kept unmasked, so bits without a name are written back by encode() and count in
    // equality.
    shortcut.modifiers.rawValue = reader.required<std::uint8_t>("modifiers");
    return shortcut;
}

void GlobalShortcut::encode(base::json::ObjectWriter& writer) const {
    writer.encode("keyCode", keyCode);
    writer.encode("keyLabel", keyLabel);
    writer.encode("modifiers", modifiers.rawValue);
}

}  // namespace vantoril::app
