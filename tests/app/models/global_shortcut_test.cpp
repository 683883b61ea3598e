/*
 * Covers how a key event becomes a stored shortcut and how that shortcut reads as text and as
 * JSON. An event's flags are reduced to four modifier bits and its key gets a label; fromEvent()
 * joins the two, or gives nothing when no modifier is held. The display text is then built from
 * the stored label and bits. Decoding keeps modifier bits that have no name but refuses values
 * that don't fit their fields.
 */
#include "app/models/global_shortcut.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace {

using vantoril::app::GlobalShortcut;
using vantoril::app::ShortcutKeyEvent;
using vantoril::app::ShortcutModifiers;

TEST(GlobalShortcut, LabelsNamedKeysTypedCharactersAndFallBackToTheCode) {
    struct Case {
        std::uint16_t keyCode;
        std::optional<std::string> characters;
        std::string label;
    };
    // Typed characters are trimmed and upper-cased, so " a\n" gives "A" and a sharp s grows to
    // "SS". Key 49 types only a space, which trimming would remove, so its name has to come from
    // the key code. Key 71 has no name, and its " \t" trims to nothing, which leaves "Key 71".
    const Case cases[] = {
        {49, " ", "Space"},   {53, "\x1b", "Esc"},     {123, std::nullopt, "\u2190"},
        {111, "", "F12"},     {0, "a", "A"},           {0, " a\n", "A"},
        {27, "\u00df", "SS"}, {71, " \t", "Key 71"},   {71, std::nullopt, "Key 71"},
        {105, "", "Key 105"}, {51, "\b", "Backspace"}, {117, "\x7f", "Delete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyCode);
        EXPECT_EQ(GlobalShortcut::label(ShortcutKeyEvent{c.keyCode, 0, c.characters}), c.label);
    }
}

TEST(GlobalShortcut, EventFlagsGiveTheFourModifiersOnly) {
    struct Case {
        std::uint64_t flags;
        std::uint8_t modifiers;
    };
    const Case cases[] = {
        {0x20000, ShortcutModifiers::shift},
        {0x40000 | 0x80000 | 0x20000 | 0x100000, 15},
        {0x10000 | 0x800000 | 0x200000 | 0x0102, 0},  // caps lock, function, numeric pad, device bits
        {0x80000 | 0x10000, ShortcutModifiers::option},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(ShortcutModifiers::fromEventFlags(c.flags).rawValue, c.modifiers);
    }
}

TEST(GlobalShortcut, EventWithoutModifiersMakesNoShortcut) {
    // The only flag here is caps lock, which doesn't count as a modifier; shift alone does.
    EXPECT_FALSE(GlobalShortcut::fromEvent({0, 0x10000, "a"}));
    auto shiftA = GlobalShortcut::fromEvent({0, 0x20000, "a"});
    ASSERT_TRUE(shiftA);
    EXPECT_EQ(*shiftA, (GlobalShortcut{0, "A", ShortcutModifiers{ShortcutModifiers::shift}}));
}

TEST(GlobalShortcut, DisplayNamesTheLinuxKeysInOrderAndIgnoresUnnamedBits) {
    const struct {
        std::uint8_t modifiers;
        const char* key;
        const char* text;
    } cases[] = {
        {ShortcutModifiers::option, "Space", "Alt+Space"},
        {ShortcutModifiers::control, "K", "Ctrl+K"},
        {ShortcutModifiers::command | ShortcutModifiers::shift, "A", "Shift+Super+A"},
        {0xFF, "F5", "Ctrl+Alt+Shift+Super+F5"},
        {0, "Space", "Space"},
    };
    // Every row uses key code 49, yet "K" and "F5" are printed: the text comes from the stored
    // label, not the code. Names follow a fixed order, and 0xFF adds nothing after the four known
    // ones.
    for (const auto& c : cases) {
        EXPECT_EQ((GlobalShortcut{49, c.key, ShortcutModifiers{c.modifiers}}).displayText(), c.text);
    }
    EXPECT_NE((GlobalShortcut{49, "Space", ShortcutModifiers{2}}), (GlobalShortcut{49, "SPACE", ShortcutModifiers{2}}));
}

TEST(GlobalShortcut, JsonKeepsStoredBitsAndRejectsOutOfRangeValues) {
    EXPECT_EQ(base::json::encode(GlobalShortcut::defaultShortcut(), {.sortedKeys = true}),
              R"({"keyCode":49,"keyLabel":"Space","modifiers":3})");
    // 18 is 16 + 2. The 2 is shown as Alt, while the 16 has no name and still has to survive
    // decoding.
    auto odd = base::json::decode<GlobalShortcut>(R"({"modifiers":18,"keyLabel":"K","keyCode":40})");
    EXPECT_EQ(odd.modifiers.rawValue, 18);
    EXPECT_EQ(odd.modifiers.displayNames(), "Alt");
    // Cut down to their field widths, 256 would become 0 and 70000 would become 4464, a different
    // shortcut without any error. Decoding has to throw instead, as it does for an absent label or
    // a number given as a string.
    for (const char* bad : {R"({"keyCode":49,"keyLabel":"Space","modifiers":256})",
                            R"({"keyCode":70000,"keyLabel":"Space","modifiers":2})", R"({"keyCode":49,"modifiers":2})",
                            R"({"keyCode":49,"keyLabel":"Space","modifiers":"2"})"}) {
        EXPECT_THROW(base::json::decode<GlobalShortcut>(std::string_view(bad)), base::json::DecodingError) << bad;
    }
}

}  // namespace
