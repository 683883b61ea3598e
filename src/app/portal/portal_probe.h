#pragma once
// Whether the session bus's desktop portal offers an interface, by reading
// its "version" property within a time limit: a portal service that is
// missing or hangs answers "no" instead of holding up start-up.
#include <chrono>
#include <optional>
#include <string>

class QDBusConnection;

namespace vantoril::app {

inline constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kGlobalShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* kPortalSessionInterface = "org.freedesktop.portal.Session";

// The interface's version, or nothing when the portal does not offer it.
std::optional<unsigned> portalInterfaceVersion(const QDBusConnection& bus, const std::string& interface,
                                               std::chrono::milliseconds answerLimit = std::chrono::seconds(1));

}  // namespace vantoril::app
