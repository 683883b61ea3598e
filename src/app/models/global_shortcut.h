#pragma once
// The global dictation shortcut: one non-modifier key plus an exact set of
// modifiers. Key codes and modifier bits are the stored values of the
// shortcut preference: a key code names a physical key by its position on an
// ANSI keyboard, whatever the layout prints on it, and the label is what the
// layout printed when the shortcut was recorded. The X11 layer
// (platform::x11::KeyboardMap) translates them to keycodes and X modifiers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "core/models/raw_enum.h"

namespace vantoril::app {

// Bit set of the four modifier keys over one byte. Bits 16..128 name no key
// but survive a round trip through storage.
struct ShortcutModifiers {
    std::uint8_t rawValue = 0;

    static constexpr std::uint8_t control = 1;
    static constexpr std::uint8_t option = 2;
    static constexpr std::uint8_t shift = 4;
    static constexpr std::uint8_t command = 8;

    // Key-event modifier flags to the set; Caps Lock, function, numeric pad
    // and device-dependent bits are ignored.
    static ShortcutModifiers fromEventFlags(std::uint64_t flags) noexcept;

    bool contains(std::uint8_t member) const noexcept { return (rawValue & member) == member; }
    bool isEmpty() const noexcept { return rawValue == 0; }
    // The glyphs of the present members in the order control, option,
    // shift, command, with nothing between them.
    // The modifiers' key names joined by "+" ("Ctrl+Alt"), empty for none.
    std::string displayNames() const;

    friend bool operator==(const ShortcutModifiers&, const ShortcutModifiers&) = default;
};

enum class CaptureActivationBehavior { hold, toggle };

std::string_view title(CaptureActivationBehavior behavior);
std::string_view detail(CaptureActivationBehavior behavior);

// The parts of a key-down event the shortcut needs.
struct ShortcutKeyEvent {
    std::uint16_t keyCode = 0;
    std::uint64_t modifierFlags = 0;
    // The characters the key types without modifiers, if any.
    std::optional<std::string> charactersIgnoringModifiers;
};

struct GlobalShortcut {
    std::uint16_t keyCode = 49;
    std::string keyLabel = "Space";
    ShortcutModifiers modifiers{ShortcutModifiers::control | ShortcutModifiers::option};

    // Ctrl+Alt+Space. Not Alt+Space: openbox and GNOME on X11 grab that for
    // the window menu, so the shortcut would never reach us there, while
    // desktops leave Ctrl+Alt+Space free. A stored shortcut keeps its value.
    static GlobalShortcut defaultShortcut();

    // The label of the event's key: a fixed name for named keys, else its
    // characters trimmed and upper-cased, else "Key <code>".
    static std::string label(const ShortcutKeyEvent& event);
    // Nothing when the event carries no modifier.
    static std::optional<GlobalShortcut> fromEvent(const ShortcutKeyEvent& event);

    // The modifiers' names and the key label joined by "+" ("Ctrl+Alt+Space").
    std::string displayText() const;

    // {"keyCode", "keyLabel", "modifiers"}, all required, range-checked.
    static GlobalShortcut decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const GlobalShortcut&, const GlobalShortcut&) = default;
};

}  // namespace vantoril::app

template <>
struct vantoril::core::RawEnum<vantoril::app::CaptureActivationBehavior> {
    static constexpr std::string_view typeName = "CaptureActivationBehavior";
    static constexpr std::array<std::string_view, 2> rawValues = {"hold", "toggle"};
};
