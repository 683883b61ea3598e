#include "app/session/shortcut_route_status.h"

#include "platform/x11/key_translation.h"

namespace vantoril::app {
namespace {

struct ModifierNames {
    std::uint8_t member;
    std::string_view sway;
    std::string_view portal;
};

constexpr ModifierNames kModifiers[] = {
    {ShortcutModifiers::control, "Ctrl", "CTRL"},
    {ShortcutModifiers::option, "Mod1", "ALT"},
    {ShortcutModifiers::shift, "Shift", "SHIFT"},
    {ShortcutModifiers::command, "Mod4", "LOGO"},
};

std::optional<std::string> combination(const GlobalShortcut& shortcut, std::string_view ModifierNames::*names) {
    std::optional<platform::x11::KeySym> keysym = platform::x11::keysymForStoredKeyCode(shortcut.keyCode);
    if (!keysym) return std::nullopt;
    std::optional<std::string> key = platform::x11::keysymName(*keysym);
    if (!key) return std::nullopt;
    std::string text;
    for (const ModifierNames& modifier : kModifiers) {
        if (!shortcut.modifiers.contains(modifier.member)) continue;
        text += modifier.*names;
        text += '+';
    }
    return text + *key;
}

// Safe in sh unquoted: letters, digits and a few punctuation marks.
bool isPlainWord(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '.' || c == '_' || c == '-' || c == '+';
        if (!plain) return false;
    }
    return true;
}

std::string shellQuoted(const std::string& text) {
    if (isPlainWord(text)) return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string dictationCommand(const std::filesystem::path& executable, std::string_view action) {
    return shellQuoted(executable.string()) + " " + std::string(kDictationOption) + " " + std::string(action);
}

std::optional<std::string> swayKeyCombination(const GlobalShortcut& shortcut) {
    return combination(shortcut, &ModifierNames::sway);
}

std::optional<std::string> portalTrigger(const GlobalShortcut& shortcut) {
    return combination(shortcut, &ModifierNames::portal);
}

std::optional<std::string> swayBindingLines(const GlobalShortcut& shortcut, const std::filesystem::path& executable) {
    std::optional<std::string> keys = swayKeyCombination(shortcut);
    if (!keys) return std::nullopt;
    return "bindsym " + *keys + " exec " + dictationCommand(executable, "press") + "\nbindsym --release " + *keys +
           " exec " + dictationCommand(executable, "release");
}

std::string compositorBindingDetail(const SessionRoutes& routes, const GlobalShortcut& shortcut,
                                    const std::filesystem::path& executable) {
    if (routes.sway) {
        if (std::optional<std::string> lines = swayBindingLines(shortcut, executable)) {
            return "This desktop has no global shortcut portal. Add these lines to ~/.config/sway/config, then "
                   "reload sway:\n" +
                   *lines;
        }
    }
    return "This desktop has no global shortcut portal. In its keyboard settings, bind " + shortcut.displayText() +
           " to the command " + dictationCommand(executable, "press") +
           ", and where it can run a command when the key is released, to " + dictationCommand(executable, "release") +
           ". Without a release binding, set the shortcut to \"Press to start or stop\".";
}

}  // namespace vantoril::app
