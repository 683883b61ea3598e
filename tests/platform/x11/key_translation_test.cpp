#include "platform/x11/key_translation.h"

#include <gtest/gtest.h>

#include <X11/X.h>
#define XK_MISCELLANY
#define XK_LATIN1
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
        EXPECT_EQ(keysymForMacKeyCode(c.code), c.keysym);
        EXPECT_EQ(macKeyCodeForKeysym(c.keysym), c.code);
    }
    EXPECT_EQ(macKeyCodeForKeysym(XK_A), 0) << "a shifted letter is the same key";
    EXPECT_EQ(macKeyCodeForKeysym(XK_KP_Enter), 36);
    EXPECT_FALSE(keysymForMacKeyCode(10));
    EXPECT_FALSE(keysymForMacKeyCode(65535));
    EXPECT_FALSE(macKeyCodeForKeysym(XK_Shift_L));
}

TEST(KeyTranslation, ModifierStateMapsToStoredFlagsIgnoringLocks) {
    EXPECT_EQ(macFlagsForXState(ShiftMask | LockMask | Mod2Mask), kMacShiftFlag);
    EXPECT_EQ(macFlagsForXState(ControlMask | Mod1Mask | Mod4Mask), kMacControlFlag | kMacOptionFlag | kMacCommandFlag);
    EXPECT_EQ(macFlagsForXState(Mod2Mask | Mod3Mask | Mod5Mask), 0u);
    EXPECT_EQ(xStateForMacFlags(kMacOptionFlag | 0x10000), static_cast<unsigned>(Mod1Mask));
    for (std::uint64_t flags : {kMacShiftFlag, kMacControlFlag, kMacOptionFlag, kMacCommandFlag})
        EXPECT_EQ(macFlagsForXState(xStateForMacFlags(flags)), flags);
}

}  // namespace
