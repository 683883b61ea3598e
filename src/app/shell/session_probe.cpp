/*
 * Collects the session facts in order of cost: environment values first, then, for native Wayland,
 * the compositor and the session bus.
 */
#include "app/shell/session_probe.h"

#include <QDBusConnection>

#include "app/portal/portal_probe.h"
#include "app/shell/desktop_services.h"
#include "platform/wayland/wayland_connection.h"

namespace vantoril::app {

SessionFacts probeSession(const base::fs::Environment& environment) {
    SessionFacts facts;
    facts.display = DesktopServices::sessionDisplay(environment);
    facts.currentDesktop = environment.nonEmptyValue("XDG_CURRENT_DESKTOP");
    facts.swaySocket = environment.nonEmptyValue("SWAYSOCK").has_value();
    // Has to come before the display name is dereferenced below. Other sessions return with the
    // Wayland and portal facts at their defaults.
    if (!isNativeWaylandSession(facts.display)) return facts;
    if (auto interfaces = platform::wayland::offeredInterfaces(*facts.display.waylandDisplay))
        facts.waylandGlobals.insert(interfaces->begin(), interfaces->end());
    const QDBusConnection bus = QDBusConnection::sessionBus();
    // Any version answer counts as present; the number itself is not compared.
    facts.portalGlobalShortcuts = portalInterfaceVersion(bus, kGlobalShortcutsInterface).has_value();
    facts.portalRemoteDesktop = portalInterfaceVersion(bus, kRemoteDesktopInterface).has_value();
    return facts;
}

}  // namespace vantoril::app
