/*
 * Checks how a description of the desktop session is turned into routes for shortcuts, pasting,
 * the clipboard and window context. Each test builds a SessionFacts by hand and passes it to
 * SessionRoutes::choose, so the expectations rest on the facts written here and not on the desktop
 * running the tests. A table covers the four routes together with the presence of a copy-only
 * reason; two smaller tests cover the sway flag and the wording given to the user and the log.
 */
#include "app/session/session_routes.h"

#include <gtest/gtest.h>

namespace {

using namespace vantoril::app;

struct Case {
    const char* name;
    // Rows set these by designated initialisers: a fact left out keeps its default, so a row names
    // just what its session offers.
    SessionFacts facts;
    ShortcutRoute shortcut;
    PasteRoute paste;
    ClipboardRoute clipboard;
    ContextRoute context;
    // True in exactly the rows whose paste route is none: a session that can't send the paste keys
    // must carry a reason.
    bool copyOnly;
};

// Called without an argument it describes a Wayland session with no X display; passing ":0" adds
// one, as with XWayland. The rows built with it expect Wayland routes either way, so an X display
// alone must not pull the choice back to X11.
platform::x11::DisplayEnvironment wayland(std::optional<std::string> x = std::nullopt) {
    return {std::move(x), "wayland-1", "wayland"};
}

// The full set used by the sway row. The river row lists data control alone, and so loses the
// virtual keyboard paste and the toplevel context but keeps the dataControl clipboard.
const std::set<std::string, std::less<>> kWlroots = {"wl_seat", std::string(kDataControlProtocol),
                                                     std::string(kVirtualKeyboardProtocol),
                                                     std::string(kForeignToplevelProtocol)};

TEST(SessionRoutes, ChoosesEachRoadFromWhatTheSessionOffers) {
    const Case cases[] = {
        {"x11 session",
         {.display = {":0", std::nullopt, "x11"}},
         ShortcutRoute::x11,
         PasteRoute::x11,
         ClipboardRoute::x11,
         ContextRoute::x11,
         false},
        // Only XWayland reaches the application: today's X11 road.
        {"xwayland only",
         {.display = {":0", std::nullopt, "wayland"}},
         ShortcutRoute::x11,
         PasteRoute::x11,
         ClipboardRoute::x11,
         ContextRoute::x11,
         false},
        // A nested Wayland compositor inside an X11 session.
        {"x11 session with a wayland socket",
         {.display = {":0", "wayland-1", "x11"}},
         ShortcutRoute::x11,
         PasteRoute::x11,
         ClipboardRoute::x11,
         ContextRoute::x11,
         false},
        {"no display",
         {.display = {std::nullopt, std::nullopt, std::nullopt}},
         ShortcutRoute::x11,
         PasteRoute::x11,
         ClipboardRoute::x11,
         ContextRoute::x11,
         false},
        {"sway",
         {.display = wayland(":0"), .currentDesktop = "sway", .swaySocket = true, .waylandGlobals = kWlroots},
         ShortcutRoute::compositorBinding,
         PasteRoute::virtualKeyboard,
         ClipboardRoute::dataControl,
         ContextRoute::foreignToplevel,
         false},
        {"kde with the portal and data control",
         {.display = wayland(":1"),
          .currentDesktop = "KDE",
          .portalGlobalShortcuts = true,
          .portalRemoteDesktop = true,
          .waylandGlobals = {std::string(kDataControlProtocol)}},
         ShortcutRoute::portal,
         PasteRoute::portalRemoteDesktop,
         ClipboardRoute::dataControl,
         ContextRoute::unknown,
         false},
        // GNOME: no background clipboard, so keys would paste stale contents.
        {"gnome with both portals",
         {.display = wayland(":0"),
          .currentDesktop = "GNOME",
          .portalGlobalShortcuts = true,
          .portalRemoteDesktop = true},
         ShortcutRoute::portal,
         PasteRoute::none,
         ClipboardRoute::toolkit,
         ContextRoute::unknown,
         true},
        {"old gnome without portals",
         {.display = wayland(":0"), .currentDesktop = "GNOME"},
         ShortcutRoute::compositorBinding,
         PasteRoute::none,
         ClipboardRoute::toolkit,
         ContextRoute::unknown,
         true},
        {"wlroots without a virtual keyboard",
         {.display = wayland(), .currentDesktop = "river", .waylandGlobals = {std::string(kDataControlProtocol)}},
         ShortcutRoute::compositorBinding,
         PasteRoute::none,
         ClipboardRoute::dataControl,
         ContextRoute::unknown,
         true},
    };
    for (const Case& c : cases) {
        // The expectations below don't stop the loop, so a failure needs the row's name to be
        // traced to its session.
        SCOPED_TRACE(c.name);
        SessionRoutes routes = SessionRoutes::choose(c.facts);
        EXPECT_EQ(routes.shortcut, c.shortcut);
        EXPECT_EQ(routes.paste, c.paste);
        EXPECT_EQ(routes.clipboard, c.clipboard);
        EXPECT_EQ(routes.context, c.context);
        // Compares presence only; the text of the reason is checked in
        // CopyOnlyReasonSaysWhatTheDesktopLacks.
        EXPECT_EQ(routes.copyOnlyReason.has_value(), c.copyOnly);
    }
}

TEST(SessionRoutes, RecognisesSwayBySocketOrDesktopName) {
    SessionFacts bySocket{.display = wayland(), .swaySocket = true};
    // The desktop name may be a colon-separated list: "sway:wlroots" must count as sway even with
    // no socket reported.
    SessionFacts byName{.display = wayland(), .currentDesktop = "sway:wlroots"};
    SessionFacts other{.display = wayland(), .currentDesktop = "Hyprland"};
    EXPECT_TRUE(SessionRoutes::choose(bySocket).sway);
    EXPECT_TRUE(SessionRoutes::choose(byName).sway);
    EXPECT_FALSE(SessionRoutes::choose(other).sway);
}

TEST(SessionRoutes, CopyOnlyReasonSaysWhatTheDesktopLacks) {
    SessionRoutes routes = SessionRoutes::choose({.display = wayland(), .currentDesktop = "river"});
    // Has to be an ASSERT: the next line dereferences the optional, which must not happen when it
    // is empty.
    ASSERT_TRUE(routes.copyOnlyReason);
    EXPECT_NE(routes.copyOnlyReason->find("paste with Ctrl+V yourself"), std::string::npos);
    // With no portals and no globals, each route falls to its last resort, and a paste route of
    // none is logged as "copy-only".
    EXPECT_EQ(routes.logDescription(), "shortcut=compositor-binding paste=copy-only clipboard=toolkit context=unknown");
}

}  // namespace
