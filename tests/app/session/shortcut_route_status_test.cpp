/*
 * Compares the exact text built for the dictation shortcut: key combinations in sway's and the
 * portal's notation, sway binding lines, shell commands and the help text for binding by hand. The
 * functions are called with plain values and their strings checked, so no running desktop is
 * needed. Spacing, quoting and order matter, because sway and the shell read these strings as
 * commands.
 */
#include "app/session/shortcut_route_status.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace vantoril::app;

// Keys are numeric codes, not characters: the cases below expect 2 to be written as d and 96 as
// F5. Modifiers are bits joined with |.
GlobalShortcut shortcut(std::uint16_t key, std::uint8_t modifiers) { return {key, "", {modifiers}}; }

TEST(ShortcutRouteStatus, WritesTheShortcutInEachDesktopsNotation) {
    struct Case {
        GlobalShortcut shortcut;
        const char* sway;
        const char* portal;
    };
    const Case cases[] = {
        {GlobalShortcut::defaultShortcut(), "Ctrl+Mod1+space", "CTRL+ALT+space"},
        {shortcut(2, ShortcutModifiers::command | ShortcutModifiers::shift), "Shift+Mod4+d", "SHIFT+LOGO+d"},
        {shortcut(96, ShortcutModifiers::option), "Mod1+F5", "ALT+F5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sway);
        EXPECT_EQ(swayKeyCombination(c.shortcut), c.sway);
        EXPECT_EQ(portalTrigger(c.shortcut), c.portal);
    }
    // A code with no key on the keyboard has no name to bind.
    EXPECT_FALSE(swayKeyCombination(shortcut(0x7f, ShortcutModifiers::option)));
}

// The press never repeats while the key is held, and each command names
// the shortcut its binding is for.
TEST(ShortcutRouteStatus, SwayLinesBindPressOnceAndRelease) {
    EXPECT_EQ(swayBindingLines(GlobalShortcut::defaultShortcut(), "/usr/local/bin/vantoril"),
              "bindsym --no-repeat Ctrl+Mod1+space exec /usr/local/bin/vantoril --dictation press Ctrl+Mod1+space\n"
              "bindsym --release Ctrl+Mod1+space exec /usr/local/bin/vantoril --dictation release Ctrl+Mod1+space");
}

TEST(ShortcutRouteStatus, EscapeIsBoundWithEveryModifierSetAndUnboundAgain) {
    const std::string bind = swayCancelBinding("/usr/bin/vantoril");
    // The searched text runs from the options to exec, so " Escape " matches just the binding
    // without modifiers and not the end of Ctrl+Mod1+Escape.
    for (const char* keys : {" Escape ", " Ctrl+Mod1+Escape ", " Ctrl+Mod1+Shift+Mod4+Escape "})
        EXPECT_NE(bind.find("bindsym --no-repeat --no-warn" + std::string(keys) +
                            "exec /usr/bin/vantoril --dictation cancel"),
                  std::string::npos)
            << keys;
    const std::string unbind = swayCancelUnbinding();
    EXPECT_NE(unbind.find("unbindsym Ctrl+Mod1+Escape;"), std::string::npos);
    // Ctrl, Mod1, Shift and Mod4 combine in 2^4 = 16 ways, counting none of them, and 16 commands
    // in one string have 15 separators. Both strings must agree, or some Escape combination would
    // stay bound.
    EXPECT_EQ(std::count(bind.begin(), bind.end(), ';'), 15);
    EXPECT_EQ(std::count(unbind.begin(), unbind.end(), ';'), 15);
    // Both criteria are regular expressions, so the dots are escaped, and ^ and $ keep a longer
    // title from matching.
    EXPECT_EQ(swayNoFocusRule("app.vantoril.Vantoril", "Vantoril Capsule"),
              "no_focus [app_id=\"^app\\.vantoril\\.Vantoril$\" title=\"^Vantoril Capsule$\"]");
}

TEST(ShortcutRouteStatus, QuotesAnExecutablePathForTheShell) {
    EXPECT_EQ(dictationCommand("/opt/my apps/vantoril", "press"), "'/opt/my apps/vantoril' --dictation press");
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again.
    EXPECT_EQ(dictationCommand("/tmp/it's/vantoril", "release"), "'/tmp/it'\\''s/vantoril' --dictation release");
    // Inside single quotes the shell keeps $(id) as text instead of running it.
    EXPECT_EQ(dictationCommand("/tmp/$(id)", "press"), "'/tmp/$(id)' --dictation press");
}

TEST(ShortcutRouteStatus, BindingDetailShowsSwayLinesOrTheCommandsElsewhere) {
    SessionRoutes sway;
    sway.sway = true;
    std::string swayDetail = compositorBindingDetail(sway, GlobalShortcut::defaultShortcut(), "/usr/bin/vantoril");
    EXPECT_NE(swayDetail.find("~/.config/sway/config"), std::string::npos);
    EXPECT_NE(swayDetail.find("bindsym --release Ctrl+Mod1+space exec /usr/bin/vantoril --dictation release "
                              "Ctrl+Mod1+space"),
              std::string::npos);

    std::string other =
        compositorBindingDetail(SessionRoutes{}, GlobalShortcut::defaultShortcut(), "/usr/bin/vantoril");
    // Outside sway the user reads Ctrl+Alt+Space, while the command's argument keeps sway's
    // spelling, Ctrl+Mod1+space.
    EXPECT_EQ(other.find("bindsym"), std::string::npos);
    EXPECT_NE(other.find("Ctrl+Alt+Space to the command /usr/bin/vantoril --dictation press Ctrl+Mod1+space (once "
                         "per press, not repeated while the key is held)"),
              std::string::npos);
}

}  // namespace
