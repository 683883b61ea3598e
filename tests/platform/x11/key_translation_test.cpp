#include "platform/x11/key_translation.h"

#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/Xlib.h>
#define XK_MISCELLANY
#define XK_LATIN1
#define XK_XKB_KEYS
#include <X11/keysymdef.h>

namespace {

using namespace platform::x11;

TEST(KeyTranslation, StoredKeyCodesAndKeysymsMapBothWays) {
    struct Case {
        std::uint16_t code;
        KeySym keysym;
    };
    const Case cases[] = {
        {49, XK_space},  {0, XK_a},       {11, XK_b},         {18, XK_1},       {29, XK_0},
        {53, XK_Escape}, {36, XK_Return}, {51, XK_BackSpace}, {117, XK_Delete}, {122, XK_F1},
        {111, XK_F12},   {123, XK_Left},  {126, XK_Up},       {116, XK_Prior},  {50, XK_grave},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(keysymForStoredKeyCode(c.code), c.keysym);
        EXPECT_EQ(storedKeyCodeForKeysym(c.keysym), c.code);
    }
    EXPECT_EQ(storedKeyCodeForKeysym(XK_A), 0) << "a shifted letter is the same key";
    EXPECT_EQ(storedKeyCodeForKeysym(XK_KP_Enter), 36);
    EXPECT_FALSE(keysymForStoredKeyCode(10));
    EXPECT_FALSE(keysymForStoredKeyCode(65535));
    EXPECT_FALSE(storedKeyCodeForKeysym(XK_Shift_L));
}

// Keys are named as compositor configurations and keymaps write them, and
// every name reads back as its keysym. A Unicode keysym is "U" and its code
// point (four hex digits, eight past the basic plane), as Xlib names one.
TEST(KeyTranslation, KeysymNamesReadBackAsTheirKeysyms) {
    const struct {
        KeySym keysym;
        const char* name;
    } cases[] = {
        {XK_space, "space"},
        {XK_d, "d"},
        {XK_F5, "F5"},
        {XK_BackSpace, "BackSpace"},
        {0x1000100, "U0100"},
        {0x10020ac, "U20AC"},
        {0x101f600, "U0001F600"},
        {0x110ffff, "U0010FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keysymName(c.keysym), c.name);
        EXPECT_EQ(XStringToKeysym(c.name), c.keysym);
    }
    EXPECT_FALSE(keysymName(0x1ffffff0));
    EXPECT_FALSE(keysymName(0));
}

TEST(KeyTranslation, ModifierStateMapsToStoredFlagsIgnoringLocks) {
    EXPECT_EQ(storedFlagsForXState(ShiftMask | LockMask | Mod2Mask), kStoredShiftFlag);
    EXPECT_EQ(storedFlagsForXState(ControlMask | Mod1Mask | Mod4Mask),
              kStoredControlFlag | kStoredAltFlag | kStoredSuperFlag);
    EXPECT_EQ(storedFlagsForXState(Mod2Mask | Mod3Mask | Mod5Mask), 0u);
    EXPECT_EQ(xStateForStoredFlags(kStoredAltFlag | 0x10000), static_cast<unsigned>(Mod1Mask));
    for (std::uint64_t flags : {kStoredShiftFlag, kStoredControlFlag, kStoredAltFlag, kStoredSuperFlag})
        EXPECT_EQ(storedFlagsForXState(xStateForStoredFlags(flags)), flags);
}

// A German keyboard as an X server with evdev keycodes describes it: the
// keys keep their names (positions) while the layout prints other letters.
KeyboardMap germanKeyboard() {
    return KeyboardMap({{24, "AD01"},
                        {29, "AD06"},
                        {52, "AB01"},
                        {47, "AC10"},
                        {65, "SPCE"},
                        {94, "LSGT"},
                        {104, "KPEN"},
                        {37, "LCTL"},
                        {230, "SPCE"}},
                       {{24, XK_q}, {29, XK_z}, {52, XK_y}, {47, XK_odiaeresis}, {65, XK_space}, {94, XK_less}});
}

TEST(KeyboardMap, AKeyIsItsPositionWhateverTheLayoutPrintsOnIt) {
    const KeyboardMap keyboard = germanKeyboard();
    struct Case {
        PressedKey key;
        std::optional<std::uint16_t> stored;
        std::optional<unsigned int> grabbed;  // the keycode the stored code grabs
    };
    const Case cases[] = {
        {{29, XK_z}, 16, 29},           // Z sits where the ANSI Y is
        {{52, XK_y}, 6, 52},            // and Y where its Z is
        {{24, XK_q}, 12, 24},           // Q stays
        {{47, XK_odiaeresis}, 41, 47},  // a letter the ANSI layout lacks
        {{94, XK_less}, 10, 94},        // the ISO key beside left Shift
        {{65, XK_space}, 49, 65},       // a doubled name grabs its lowest keycode
        {{230, XK_space}, 49, 65},
        {{104, XK_KP_Enter}, 36, std::nullopt},  // keypad Enter reads as Return; this map has no Return
        {{37, XK_Control_L}, std::nullopt, std::nullopt},
        {{199, XK_z}, std::nullopt, std::nullopt},  // a keycode the map does not know is no key
        {{0, XK_z}, 6, 52},                         // without a keycode: the ANSI layout's Z
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.keycode);
        const auto stored = keyboard.storedKeyCode(c.key);
        EXPECT_EQ(stored, c.stored);
        if (stored) EXPECT_EQ(keyboard.keycodeFor(*stored), c.grabbed);
    }
    EXPECT_EQ(keyboard.printedKeysym(47), XK_odiaeresis);
    EXPECT_FALSE(keyboard.printedKeysym(104));

    // A map without keycodes (no X server) tells keys apart by keysym alone.
    const KeyboardMap none;
    EXPECT_EQ(none.storedKeyCode({29, XK_z}), 6);
    EXPECT_FALSE(none.storedKeyCode({29, XK_odiaeresis}));
    EXPECT_FALSE(none.keycodeFor(6));
}

TEST(KeyboardMap, KeysymTextIsTheCharacterOfLatinAndUnicodeKeysyms) {
    EXPECT_EQ(keysymText(XK_a), "a");
    EXPECT_EQ(keysymText(XK_odiaeresis), "\u00f6");
    EXPECT_EQ(keysymText(0x10020ac), "\u20ac");
    EXPECT_FALSE(keysymText(XK_dead_circumflex));
    EXPECT_FALSE(keysymText(XK_F1));
    EXPECT_FALSE(keysymText(0x7f));
}

}  // namespace
