#include "app/session/session_routes.h"

namespace vantoril::app {
namespace {

bool offers(const SessionFacts& facts, std::string_view protocol) { return facts.waylandGlobals.contains(protocol); }

bool isSway(const SessionFacts& facts) {
    return facts.swaySocket || (facts.currentDesktop && facts.currentDesktop->find("sway") != std::string::npos);
}

}  // namespace

bool isNativeWaylandSession(const platform::x11::DisplayEnvironment& display) {
    return display.waylandDisplay && display.sessionType != "x11";
}

SessionRoutes SessionRoutes::choose(const SessionFacts& facts) {
    SessionRoutes routes;
    if (!isNativeWaylandSession(facts.display)) {
        // X11, XWayland only, or nothing: the X11 roads, which explain a
        // missing display themselves.
        routes.shortcut = ShortcutRoute::x11;
        routes.paste = PasteRoute::x11;
        routes.clipboard = ClipboardRoute::x11;
        routes.context = ContextRoute::x11;
        return routes;
    }
    routes.sway = isSway(facts);
    // The portal first: the desktop reports press and release itself and
    // the user can change the trigger there. Any other compositor can bind
    // a key to our command.
    routes.shortcut = facts.portalGlobalShortcuts ? ShortcutRoute::portal : ShortcutRoute::compositorBinding;
    // The virtual keyboard needs no approval; the portal asks the user.
    if (offers(facts, kVirtualKeyboardProtocol))
        routes.paste = PasteRoute::virtualKeyboard;
    else if (facts.portalRemoteDesktop)
        routes.paste = PasteRoute::portalRemoteDesktop;
    else
        routes.paste = PasteRoute::none;
    routes.clipboard = offers(facts, kDataControlProtocol) ? ClipboardRoute::dataControl : ClipboardRoute::toolkit;
    routes.context = offers(facts, kForeignToplevelProtocol) ? ContextRoute::foreignToplevel : ContextRoute::unknown;
    if (routes.paste == PasteRoute::none) {
        routes.copyOnlyReason =
            "this Wayland desktop offers neither a virtual keyboard nor the remote-desktop portal, so Vantoril "
            "cannot send the paste keys; paste with Ctrl+V yourself";
    } else if (routes.clipboard == ClipboardRoute::toolkit) {
        // Keys without a clipboard to paste from would paste the old contents.
        routes.paste = PasteRoute::none;
        routes.copyOnlyReason =
            "this Wayland desktop lets no window in the background set the clipboard, so Vantoril cannot paste "
            "for you; paste with Ctrl+V yourself";
    }
    return routes;
}

std::string_view routeName(ShortcutRoute route) {
    switch (route) {
        case ShortcutRoute::x11: return "x11";
        case ShortcutRoute::portal: return "portal";
        case ShortcutRoute::compositorBinding: return "compositor-binding";
        case ShortcutRoute::none: break;
    }
    return "none";
}

std::string_view routeName(PasteRoute route) {
    switch (route) {
        case PasteRoute::x11: return "x11";
        case PasteRoute::virtualKeyboard: return "virtual-keyboard";
        case PasteRoute::portalRemoteDesktop: return "remote-desktop-portal";
        case PasteRoute::none: break;
    }
    return "copy-only";
}

std::string SessionRoutes::logDescription() const {
    std::string text = "shortcut=" + std::string(routeName(shortcut)) + " paste=" + std::string(routeName(paste));
    text += clipboard == ClipboardRoute::dataControl ? " clipboard=data-control"
            : clipboard == ClipboardRoute::toolkit   ? " clipboard=toolkit"
                                                     : " clipboard=x11";
    text += context == ContextRoute::foreignToplevel ? " context=foreign-toplevel"
            : context == ContextRoute::x11           ? " context=x11"
                                                     : " context=unknown";
    return text;
}

}  // namespace vantoril::app
