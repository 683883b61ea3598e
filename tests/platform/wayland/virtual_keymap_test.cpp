// The virtual keyboard's keymap: keys that keep their keycodes as others
// are added, and a highest keycode no key we send ever gets.
#include "platform/wayland/virtual_keymap.h"

#include <gtest/gtest.h>

#include <string>

namespace virtual_keymap_test {

using platform::wayland::VirtualKeymap;

constexpr platform::x11::KeySymbol kControl = 0xffe3, kBackSpace = 0xff08, kV = 0x76;

TEST(VirtualKeymap, KeysKeepTheirKeycodesAsTheKeymapGrows) {
    VirtualKeymap keymap;
    const std::string initial = keymap.text();
    const std::optional<std::uint32_t> control = keymap.existingKeycode(kControl), v = keymap.existingKeycode(kV);
    ASSERT_TRUE(control && v);  // the paste keys are there from the start
    EXPECT_EQ(keymap.keycodeFor(kV), v);
    EXPECT_EQ(keymap.text(), initial);
    EXPECT_NE(initial.find("modifier_map Control { <K" + std::to_string(*control) + "> };"), std::string::npos);

    EXPECT_FALSE(keymap.existingKeycode(kBackSpace));
    std::optional<std::uint32_t> backSpace = keymap.keycodeFor(kBackSpace);
    ASSERT_TRUE(backSpace);
    EXPECT_NE(keymap.text().find("key <K" + std::to_string(*backSpace) + "> { [ BackSpace ] };"), std::string::npos);
    EXPECT_EQ(keymap.keycodeFor(kControl), control);
    EXPECT_EQ(keymap.keycodeFor(kV), v);
    EXPECT_EQ(keymap.keycodeFor(kBackSpace), backSpace);

    // A keysym without a name gets no key.
    EXPECT_FALSE(keymap.keycodeFor(0x1ffffff0));
}

// GTK 3 finds no key at a keymap's highest keycode: that one stays the
// reserved key's, also once every other keycode is taken.
TEST(VirtualKeymap, TheHighestKeycodeIsNeverGiven) {
    VirtualKeymap keymap;
    std::uint32_t highest = 0;
    for (platform::x11::KeySymbol keysym = 0x1000100; keysym < 0x1000400; ++keysym)
        if (std::optional<std::uint32_t> keycode = keymap.keycodeFor(keysym)) highest = *keycode;
    EXPECT_EQ(highest, VirtualKeymap::kReservedKeycode - 1);
    const std::string reserved = "<K" + std::to_string(VirtualKeymap::kReservedKeycode) + ">";
    const std::string text = keymap.text();
    EXPECT_NE(text.find(reserved + " = " + std::to_string(VirtualKeymap::kReservedKeycode) + ";"), std::string::npos);
    EXPECT_EQ(text.find("key " + reserved), std::string::npos);
}

}  // namespace virtual_keymap_test
