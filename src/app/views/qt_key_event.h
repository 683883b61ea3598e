#pragma once
// A Qt key press in the stored shortcut form: the stored code of the
// physical key, the modifier flags and the characters the key prints on the
// current layout without modifiers. Nothing for modifier keys alone (they
// make no key-down in the stored form) and keys the stored form cannot name.
//
// The key is decided by platform::x11::KeyboardMap, the one the key monitor
// grabs with, from the event's X keycode (its native scan code); an event
// without one (a toolkit-made event, another platform) is read by its Qt key
// on the ANSI layout.
#include <QKeyEvent>
#include <optional>

#include "app/models/global_shortcut.h"
#include "platform/x11/key_translation.h"

namespace vantoril::app {

std::optional<ShortcutKeyEvent> shortcutKeyEvent(int qtKey, Qt::KeyboardModifiers modifiers,
                                                 unsigned int nativeKeycode = 0,
                                                 const platform::x11::KeyboardMap& keyboard = {});
inline std::optional<ShortcutKeyEvent> shortcutKeyEvent(const QKeyEvent& event,
                                                        const platform::x11::KeyboardMap& keyboard = {}) {
    return shortcutKeyEvent(event.key(), event.modifiers(), event.nativeScanCode(), keyboard);
}

}  // namespace vantoril::app
