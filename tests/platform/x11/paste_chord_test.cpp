/*
 * Checks pasteChordFor() against a table of desktop ids, where each row expects one of three
 * chords or no chord at all.
 */
#include "platform/x11/paste_chord.h"

#include <gtest/gtest.h>
#include <X11/keysym.h>

#include <optional>

namespace platform::x11 {
namespace {

// Ids as the terminals report them: GTK application ids, and WM_CLASS
// classes with the terminal's own capitals.
TEST(PasteChord, EachTerminalGetsTheChordThatPastesTheClipboardThere) {
    const KeyChord plain{{XK_Control_L}, XK_v};
    const KeyChord controlShift{{XK_Control_L, XK_Shift_L}, XK_v};
    const KeyChord controlAlt{{XK_Control_L, XK_Alt_L}, XK_v};
    struct Case {
        const char* desktopID;
        std::optional<KeyChord> chord;
    };
    // The rows pin down that letter case is ignored ("KONSOLE" and "konsole" agree) but the whole
    // id must match: "St" gets Control+Shift+V, while "Stx" gets the plain chord. std::nullopt
    // means that no chord pastes there, which differs from an unknown or empty id, for which
    // Control+V is the default.
    const Case cases[] = {
        {"org.gnome.Terminal", controlShift},
        {"Gnome-terminal", controlShift},
        {"alacritty", controlShift},
        {"Alacritty", controlShift},
        {"KONSOLE", controlShift},
        {"konsole", controlShift},
        {"kitty", controlShift},
        {"Xfce4-terminal", controlShift},
        {"Terminator", controlShift},
        {"Tilix", controlShift},
        {"com.gexperts.Tilix", controlShift},
        {"st-256color", controlShift},
        {"St", controlShift},
        {"URxvt", controlAlt},
        {"XTerm", std::nullopt},
        {"UXTerm", std::nullopt},
        {"org.gnome.gedit", plain},
        {"TargetApp", plain},
        {"", plain},
        {"org.gnome.Terminal2", plain},
        {"Stx", plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktopID);
        EXPECT_EQ(pasteChordFor(c.desktopID), c.chord);
    }
}

}  // namespace
}  // namespace platform::x11
