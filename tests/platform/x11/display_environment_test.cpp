/*
 * Puts a table of display settings through x11UnavailableReason() and expects no reason where an X
 * display is named, and otherwise whichever of two messages fits the session.
 */
#include "platform/x11/display_environment.h"

#include <gtest/gtest.h>

namespace {

using platform::x11::DisplayEnvironment;

TEST(DisplayEnvironment, SaysWhyNoX11ConnectionCanBeTried) {
    const std::string wayland =
        "this is a Wayland session without X11, and Wayland lets no application listen to keys meant for others; "
        "sign in to an X11 session to use it";
    struct Case {
        DisplayEnvironment environment;
        std::optional<std::string> reason;
    };
    // An empty display counts as an unset one, so the row with "" and "wayland-1" expects the
    // Wayland message. Either Wayland value alone is enough for that message.
    const Case cases[] = {
        {{":0", std::nullopt, "x11"}, std::nullopt},
        {{":0", "wayland-0", "wayland"}, std::nullopt},  // Xwayland: X clients are heard
        {{std::nullopt, "wayland-0", std::nullopt}, wayland},
        {{std::nullopt, std::nullopt, "wayland"}, wayland},
        {{"", "wayland-1", "wayland"}, wayland},
        {{std::nullopt, std::nullopt, "tty"}, "no X11 display is set"},
        {{}, "no X11 display is set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment.display.value_or("-") + " " + c.environment.waylandDisplay.value_or("-"));
        EXPECT_EQ(c.environment.x11UnavailableReason(), c.reason);
    }
}

}  // namespace
