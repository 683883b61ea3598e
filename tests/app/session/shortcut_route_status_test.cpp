#include "app/session/shortcut_route_status.h"

#include <gtest/gtest.h>

namespace {

using namespace vantoril::app;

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

TEST(ShortcutRouteStatus, SwayLinesBindPressAndRelease) {
    EXPECT_EQ(swayBindingLines(GlobalShortcut::defaultShortcut(), "/usr/local/bin/vantoril"),
              "bindsym Ctrl+Mod1+space exec /usr/local/bin/vantoril --dictation press\n"
              "bindsym --release Ctrl+Mod1+space exec /usr/local/bin/vantoril --dictation release");
}

TEST(ShortcutRouteStatus, QuotesAnExecutablePathForTheShell) {
    EXPECT_EQ(dictationCommand("/opt/my apps/vantoril", "press"), "'/opt/my apps/vantoril' --dictation press");
    EXPECT_EQ(dictationCommand("/tmp/it's/vantoril", "release"), "'/tmp/it'\\''s/vantoril' --dictation release");
    EXPECT_EQ(dictationCommand("/tmp/$(id)", "press"), "'/tmp/$(id)' --dictation press");
}

TEST(ShortcutRouteStatus, BindingDetailShowsSwayLinesOrTheCommandsElsewhere) {
    SessionRoutes sway;
    sway.sway = true;
    std::string swayDetail = compositorBindingDetail(sway, GlobalShortcut::defaultShortcut(), "/usr/bin/vantoril");
    EXPECT_NE(swayDetail.find("~/.config/sway/config"), std::string::npos);
    EXPECT_NE(swayDetail.find("bindsym --release Ctrl+Mod1+space exec /usr/bin/vantoril --dictation release"),
              std::string::npos);

    std::string other =
        compositorBindingDetail(SessionRoutes{}, GlobalShortcut::defaultShortcut(), "/usr/bin/vantoril");
    EXPECT_EQ(other.find("bindsym"), std::string::npos);
    EXPECT_NE(other.find("Ctrl+Alt+Space to the command /usr/bin/vantoril --dictation press"), std::string::npos);
}

}  // namespace
