#include "platform/x11/paste_chord.h"

#include <gtest/gtest.h>
#include <X11/keysym.h>

namespace platform::x11 {
namespace {

TEST(PasteChord, TerminalsPasteWithShiftAddedWhateverTheCaseOfTheirID) {
    const KeyChord plain{{XK_Control_L}, XK_v};
    const KeyChord terminal{{XK_Control_L, XK_Shift_L}, XK_v};
    struct Case {
        const char* desktopID;
        KeyChord chord;
    };
    const Case cases[] = {
        {"org.gnome.Terminal", terminal},
        {"gnome-terminal", terminal},
        {"alacritty", terminal},
        {"KONSOLE", terminal},
        {"org.gnome.gedit", plain},
        {"TargetApp", plain},
        {"", plain},
        {"org.gnome.Terminal2", plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktopID);
        EXPECT_EQ(pasteChordFor(c.desktopID), c.chord);
    }
}

}  // namespace
}  // namespace platform::x11
