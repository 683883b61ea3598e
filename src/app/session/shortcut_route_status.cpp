/*
 * Turns a stored shortcut into text that other programs read: key combinations for sway and the
 * portal, sh command lines, sway binding commands, window criteria, and the instructions shown to
 * the user. Both combination notations come from one modifier table and one key lookup, so they
 * differ only in their modifier words. The functions keep no state and send nothing themselves;
 * the caller posts or shows the result. A key without a name gives no combination, which callers
 * either pass on or answer with a text that leaves it out.
 */
#include "app/session/shortcut_route_status.h"

#include <vector>

#include "platform/x11/key_translation.h"

namespace vantoril::app {
namespace {

struct ModifierNames {
    std::uint8_t member;
    std::string_view sway;
    std::string_view portal;
    std::string_view xkb;
};

// The row order is the order of the modifiers in a combination: control and option with the space
// key give "Ctrl+Mod1+space" for sway and "CTRL+ALT+space" for the portal. A row's index is also
// its bit in escapeCombinations().
constexpr ModifierNames kModifiers[] = {
    {ShortcutModifiers::control, "Ctrl", "CTRL", "Control"},
    {ShortcutModifiers::option, "Mod1", "ALT", "Mod1"},
    {ShortcutModifiers::shift, "Shift", "SHIFT", "Shift"},
    {ShortcutModifiers::command, "Mod4", "LOGO", "Mod4"},
};

// `names` is a pointer to one column of the table, so the same loop writes either notation. Both
// lookups can fail, the stored code to a keysym and the keysym to its name, and either failure
// gives nothing rather than modifiers without a key.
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
    // An empty word has to be quoted: left bare it would vanish from the command line and the
    // words after it would move up.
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
    // Inside single quotes sh takes everything literally except the quote itself, so each one
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::vector<std::string> xkbModifierNames(ShortcutModifiers modifiers) {
    std::vector<std::string> names;
    for (const ModifierNames& modifier : kModifiers)
        if (modifiers.contains(modifier.member)) names.emplace_back(modifier.xkb);
    return names;
}

std::string dictationCommand(const std::filesystem::path& executable, std::string_view action,
                             const std::optional<std::string>& shortcut) {
    std::string command =
        shellQuoted(executable.string()) + " " + std::string(kDictationOption) + " " + std::string(action);
    // A plus sign counts as plain, so a combination such as Ctrl+Mod1+space is passed without
    // quotes.
    if (shortcut) command += " " + shellQuoted(*shortcut);
    return command;
}

std::optional<std::string> swayKeyCombination(const GlobalShortcut& shortcut) {
    return combination(shortcut, &ModifierNames::sway);
}

std::optional<std::string> portalTrigger(const GlobalShortcut& shortcut) {
    return combination(shortcut, &ModifierNames::portal);
}

std::optional<std::string> swayBindingLines(const GlobalShortcut& shortcut, const std::filesystem::path& executable) {
    std::optional<std::string> keys = swayKeyCombination(shortcut);
    // Without a key name there is no line to bind, and compositorBindingDetail() then falls back
    // to its general text.
    if (!keys) return std::nullopt;
    return "bindsym --no-repeat " + *keys + " exec " + dictationCommand(executable, "press", keys) +
           "\nbindsym --release " + *keys + " exec " + dictationCommand(executable, "release", keys);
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
    // Also reached on sway when the key has no name. `name` is then empty and both commands leave
    // out the shortcut argument.
    const std::optional<std::string> name = swayKeyCombination(shortcut);
    return "This desktop has no global shortcut portal. In its keyboard settings, bind " + shortcut.displayText() +
           " to the command " + dictationCommand(executable, "press", name) +
           " (once per press, not repeated while the key is held), and where it can run a command when the key is "
           "released, to " +
           dictationCommand(executable, "release", name) +
           ". Without a release binding, set the shortcut to \"Press to start or stop\".";
}

namespace {

// Escape with every set of the four modifiers: a hold keeps the shortcut's
// modifiers down, and sway matches a binding's modifiers exactly.
std::vector<std::string> escapeCombinations() {
    std::vector<std::string> combinations;
    const std::size_t count = std::size(kModifiers);
    // Each number from 0 to 15 is one set of the four rows. 0 gives plain "Escape", and 5 (bits 0
    // and 2) gives "Ctrl+Shift+Escape".
    for (unsigned set = 0; set < (1u << count); ++set) {
        std::string keys;
        for (std::size_t i = 0; i < count; ++i)
            if (set & (1u << i)) keys += std::string(kModifiers[i].sway) + "+";
        combinations.push_back(keys + "Escape");
    }
    return combinations;
}

std::string joined(const std::vector<std::string>& commands) {
    std::string text;
    // sway takes several commands in one message when semicolons part them. The text is empty just
    // before the first command, so no separator leads.
    for (const std::string& command : commands) text += (text.empty() ? "" : "; ") + command;
    return text;
}

// A POSIX extended regular expression that matches exactly `text`.
std::string exactPattern(std::string_view text) {
    std::string pattern = "^";
    for (char c : text) {
        // Unescaped, a dot would match any character: "a.b" has to become "^a\.b$" so that it does
        // not match "axb".
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

}  // namespace

std::string swayCancelBinding(const std::filesystem::path& executable) {
    std::vector<std::string> commands;
    for (const std::string& keys : escapeCombinations())
        commands.push_back("bindsym --no-repeat --no-warn " + keys + " exec " + dictationCommand(executable, "cancel"));
    return joined(commands);
}

std::string swayCancelUnbinding() {
    std::vector<std::string> commands;
    // Uses the same list as swayCancelBinding(), because sway removes a binding by its own
    // combination. A set left out here would keep Escape from other applications.
    for (const std::string& keys : escapeCombinations()) commands.push_back("unbindsym " + keys);
    return joined(commands);
}

std::string swayWindowCriteria(std::string_view appID, std::string_view title) {
    return "[app_id=\"" + exactPattern(appID) + "\" title=\"" + exactPattern(title) + "\"]";
}

std::string swayNoFocusRule(std::string_view appID, std::string_view title) {
    return "no_focus " + swayWindowCriteria(appID, title);
}

}  // namespace vantoril::app
