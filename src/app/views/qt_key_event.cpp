/*
 * Turns a Qt key press into the stored shortcut form in two steps. keysymOf works out the keysym
 * the ANSI layout gives the Qt key, then shortcutKeyEvent hands it with the native keycode to the
 * KeyboardMap, which settles the stored code. Modifier flags and printed characters are added only
 * once a code is found, so a failed lookup yields nothing rather than a half-filled event.
 */
#include "app/views/qt_key_event.h"

#include <X11/X.h>
#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <array>
#include <utility>

#include "platform/x11/key_translation.h"

namespace vantoril::app {
namespace {

namespace x11 = platform::x11;

// Shift+Tab reaches Qt as Key_Backtab, so it shares Tab's keysym and the shift is told by the
// modifiers alone.
constexpr std::array<std::pair<int, x11::KeySym>, 14> kNamedKeys = {{
    {Qt::Key_Escape, XK_Escape},
    {Qt::Key_Tab, XK_Tab},
    {Qt::Key_Backtab, XK_Tab},
    {Qt::Key_Backspace, XK_BackSpace},
    {Qt::Key_Return, XK_Return},
    {Qt::Key_Enter, XK_Return},
    {Qt::Key_Delete, XK_Delete},
    {Qt::Key_Home, XK_Home},
    {Qt::Key_End, XK_End},
    {Qt::Key_Left, XK_Left},
    {Qt::Key_Up, XK_Up},
    {Qt::Key_Right, XK_Right},
    {Qt::Key_Down, XK_Down},
    {Qt::Key_PageUp, XK_Prior},
}};

// Qt names the shifted symbol; the stored code names the key, so the
// symbols go back to their key on the ANSI layout.
constexpr std::string_view kShifted = "!@#$%^&*()_+{}|:\"<>?~";
// Paired with kShifted by position, so both must keep the same length and order: '?' is at index
// 19 there, and index 19 here is '/'.
constexpr std::string_view kUnshifted = "1234567890-=[]\\;',./`";

std::optional<x11::KeySym> keysymOf(int key) {
    if (key == Qt::Key_PageDown) return XK_Next;
    if (key >= Qt::Key_F1 && key <= Qt::Key_F14) return XK_F1 + (key - Qt::Key_F1);
    for (const auto& [qtKey, keysym] : kNamedKeys)
        if (qtKey == key) return keysym;
    // Has to precede the cast to char below, which would cut a larger Qt key value down to an
    // unrelated character.
    if (key < Qt::Key_Space || key > Qt::Key_AsciiTilde) return std::nullopt;
    if (auto at = kShifted.find(static_cast<char>(key)); at != std::string_view::npos) return kUnshifted[at];
    // Qt numbers letters by their capitals, while the unshifted key carries the small letter's
    // keysym.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return XK_a + (key - Qt::Key_A);
    return static_cast<x11::KeySym>(key);  // Latin-1 keysyms equal their characters
}

}  // namespace

std::optional<ShortcutKeyEvent> shortcutKeyEvent(int qtKey, Qt::KeyboardModifiers modifiers, unsigned int nativeKeycode,
                                                 const x11::KeyboardMap& keyboard) {
    const auto keysym = keysymOf(qtKey);
    if (!keysym && nativeKeycode == 0) return std::nullopt;
    const auto code = keyboard.storedKeyCode({nativeKeycode, keysym.value_or(0)});
    if (!code) return std::nullopt;
    ShortcutKeyEvent event;
    event.keyCode = *code;
    if (modifiers & Qt::ShiftModifier) event.modifierFlags |= x11::kStoredShiftFlag;
    if (modifiers & Qt::ControlModifier) event.modifierFlags |= x11::kStoredControlFlag;
    if (modifiers & Qt::AltModifier) event.modifierFlags |= x11::kStoredAltFlag;
    if (modifiers & Qt::MetaModifier) event.modifierFlags |= x11::kStoredSuperFlag;
    // What the layout prints on the key names it; without a keycode, what
    // the ANSI layout prints.
    auto printed = nativeKeycode != 0 ? keyboard.printedKeysym(nativeKeycode) : std::nullopt;
    if (!printed) printed = keysym;
    // Space keeps its key code but leaves the characters empty.
    if (printed && *printed != XK_space) event.charactersIgnoringModifiers = x11::keysymText(*printed);
    return event;
}

}  // namespace vantoril::app
