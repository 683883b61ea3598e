#include "platform/x11/paste_chord.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <atomic>
#include <optional>

#include "base/error/error.h"
#include "base/text/ascii.h"
#include "platform/x11/xlib_io_errors.h"

namespace platform::x11 {
namespace {

enum class TerminalPaste { controlShiftV, controlAltV, none };

struct Terminal {
    std::string_view desktopID;
    TerminalPaste paste;
};

// Terminal emulators by GTK application id and by WM_CLASS class (the class
// as the terminal sets it; the lookup ignores case).
constexpr std::array<Terminal, 36> kTerminals = {{
    {"org.gnome.Terminal", TerminalPaste::controlShiftV},
    {"gnome-terminal", TerminalPaste::controlShiftV},  // class "Gnome-terminal"
    {"gnome-terminal-server", TerminalPaste::controlShiftV},
    {"org.gnome.Console", TerminalPaste::controlShiftV},
    {"kgx", TerminalPaste::controlShiftV},
    {"org.kde.konsole", TerminalPaste::controlShiftV},
    {"konsole", TerminalPaste::controlShiftV},
    {"xfce4-terminal", TerminalPaste::controlShiftV},  // class "Xfce4-terminal"
    {"org.xfce.terminal", TerminalPaste::controlShiftV},
    {"mate-terminal", TerminalPaste::controlShiftV},
    {"lxterminal", TerminalPaste::controlShiftV},
    {"qterminal", TerminalPaste::controlShiftV},
    {"kitty", TerminalPaste::controlShiftV},
    {"Alacritty", TerminalPaste::controlShiftV},
    {"foot", TerminalPaste::controlShiftV},
    {"footclient", TerminalPaste::controlShiftV},
    {"org.wezfurlong.wezterm", TerminalPaste::controlShiftV},
    {"com.mitchellh.ghostty", TerminalPaste::controlShiftV},
    {"terminator", TerminalPaste::controlShiftV},
    {"com.gexperts.Tilix", TerminalPaste::controlShiftV},
    {"tilix", TerminalPaste::controlShiftV},
    {"io.elementary.terminal", TerminalPaste::controlShiftV},
    {"guake", TerminalPaste::controlShiftV},
    {"tilda", TerminalPaste::controlShiftV},
    {"terminology", TerminalPaste::controlShiftV},
    {"sakura", TerminalPaste::controlShiftV},
    {"deepin-terminal", TerminalPaste::controlShiftV},
    {"cool-retro-term", TerminalPaste::controlShiftV},
    {"Termite", TerminalPaste::controlShiftV},
    // st: "st-256color" since 0.8, "St" before.
    {"st-256color", TerminalPaste::controlShiftV},
    {"St", TerminalPaste::controlShiftV},
    // rxvt-unicode, urxvtc included: its built-in Ctrl+Meta+V pastes the
    // clipboard, Meta being Alt.
    {"URxvt", TerminalPaste::controlAltV},
    // xterm ("XTerm"; uxterm is "UXTerm", koi8rxterm "KOI8RXTerm") pastes
    // only the primary selection with its default translations; so does the
    // old rxvt, which calls its windows "XTerm" too, and Eterm.
    {"XTerm", TerminalPaste::none},
    {"UXTerm", TerminalPaste::none},
    {"KOI8RXTerm", TerminalPaste::none},
    {"Eterm", TerminalPaste::none},
}};

}  // namespace

std::optional<KeyChord> pasteChordFor(std::string_view desktopID) {
    for (const Terminal& terminal : kTerminals) {
        if (!base::text::equalsIgnoringASCIICase(desktopID, terminal.desktopID)) continue;
        switch (terminal.paste) {
            case TerminalPaste::controlShiftV: return KeyChord{{XK_Control_L, XK_Shift_L}, XK_v};
            case TerminalPaste::controlAltV: return KeyChord{{XK_Control_L, XK_Alt_L}, XK_v};
            case TerminalPaste::none: return std::nullopt;
        }
    }
    return KeyChord{{XK_Control_L}, XK_v};
}

struct XTestKeyPoster::Impl {
    Display* display = nullptr;
    std::atomic<bool> lost{false};

    // The first key code that yields keysym in the server's current mapping,
    // read afresh (Xlib's own table is only refreshed on MappingNotify).
    std::optional<KeyCode> keyCode(KeySym keysym) const {
        int minimum = 0, maximum = 0, perCode = 0;
        XDisplayKeycodes(display, &minimum, &maximum);
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minimum), maximum - minimum + 1, &perCode);
        if (!map) return std::nullopt;
        std::optional<KeyCode> found;
        for (int code = minimum; code <= maximum && !found; ++code) {
            // Only the first two columns (plain and shifted) of the first group:
            // the chord must not depend on the active layout group.
            for (int column = 0; column < perCode && column < 2; ++column) {
                if (map[(code - minimum) * perCode + column] == keysym) {
                    found = static_cast<KeyCode>(code);
                    break;
                }
            }
        }
        XFree(map);
        return found;
    }
};

XTestKeyPoster::XTestKeyPoster(const std::string& display) : impl_(std::make_unique<Impl>()) {
    keepProcessOnIOError();
    impl_->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!impl_->display) {
        throw base::Error("platform.X11", "connectionFailed", 1,
                          "Cannot connect to the X display " + (display.empty() ? std::string("$DISPLAY") : display));
    }
    recordIOErrorsIn(impl_->display, &impl_->lost);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(impl_->display, &eventBase, &errorBase, &major, &minor)) {
        XCloseDisplay(impl_->display);
        impl_->display = nullptr;
        throw base::Error("platform.X11", "xtestMissing", 2, "The X display offers no XTEST extension");
    }
}

XTestKeyPoster::~XTestKeyPoster() {
    if (impl_->display) XCloseDisplay(impl_->display);
}

bool XTestKeyPoster::post(const KeyChord& chord) {
    if (impl_->lost) return false;
    std::vector<KeyCode> modifiers;
    for (KeySymbol modifier : chord.modifiers) {
        auto code = impl_->keyCode(modifier);
        if (!code) return false;
        modifiers.push_back(*code);
    }
    auto key = impl_->keyCode(chord.key);
    if (!key) return false;
    Display* d = impl_->display;
    for (KeyCode code : modifiers) XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, *key, True, CurrentTime);
    XTestFakeKeyEvent(d, *key, False, CurrentTime);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    // A round trip: the events are in the server's queue when this returns.
    XSync(d, False);
    return !impl_->lost;
}

}  // namespace platform::x11
