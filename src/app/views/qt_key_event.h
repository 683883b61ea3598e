#pragma once
// A Qt key press in the stored shortcut form: the key's code on the ANSI
// layout the stored codes number, the modifier flags and the characters the
// key types without modifiers. Nothing for modifier keys alone (they make
// no key-down in the stored form) and keys the stored form cannot name.
#include <QKeyEvent>
#include <optional>

#include "app/models/global_shortcut.h"

namespace vantoril::app {

std::optional<ShortcutKeyEvent> shortcutKeyEvent(int qtKey, Qt::KeyboardModifiers modifiers);
inline std::optional<ShortcutKeyEvent> shortcutKeyEvent(const QKeyEvent& event) {
    return shortcutKeyEvent(event.key(), event.modifiers());
}

}  // namespace vantoril::app
