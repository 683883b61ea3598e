#pragma once
// The key chord that pastes the clipboard into an application, and posting
// it through XTEST. Most applications paste with Ctrl+V; terminal emulators
// give Ctrl+V to the shell: most paste with Ctrl+Shift+V, rxvt-unicode with
// Ctrl+Alt+V, and xterm and the old rxvt have no key that pastes the
// clipboard at all (only the primary selection).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::x11 {

// An X keysym (XK_ values), without the X headers' macros.
using KeySymbol = unsigned long;

struct KeyChord {
    std::vector<KeySymbol> modifiers;  // pressed in order, released in reverse
    KeySymbol key = 0;

    friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// The paste chord for an application's desktop id (GTK application id or
// WM_CLASS class, compared without regard to ASCII case); nothing for a
// terminal in which no key pastes the clipboard: a chord sent there would
// reach the shell as typed keys.
std::optional<KeyChord> pasteChordFor(std::string_view desktopID);

// Posts synthetic key chords on its own connection to the display. Key codes
// are looked up in the keyboard mapping the server has at the moment of
// posting, so a layout switched since start-up is honoured.
//
// One object per thread; not thread-safe.
class XTestKeyPoster {
public:
    // Connects to display (empty: $DISPLAY); throws base::Error when no
    // connection can be made or the server lacks the XTEST extension.
    explicit XTestKeyPoster(const std::string& display);
    ~XTestKeyPoster();
    XTestKeyPoster(const XTestKeyPoster&) = delete;
    XTestKeyPoster& operator=(const XTestKeyPoster&) = delete;

    // Presses the modifiers and the key, then releases them in reverse. False,
    // posting nothing, when a key of the chord has no key code in the current
    // mapping or the connection has failed.
    bool post(const KeyChord& chord);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::x11
