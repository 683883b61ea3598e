#pragma once
// Whether the global shortcut works in every application, and the title,
// explanation and repair action shown when it does not.
#include <optional>
#include <string>
#include <string_view>

namespace vantoril::app {

// Why the input-listening permission is missing. On X11 "granted" means the
// X server and its XInput2 and XTEST extensions are reachable.
enum class AccessibilityGrantDiagnosis { granted, neverGranted, lost, lostAfterSigningChange };

struct GlobalShortcutStatus {
    // needsBinding: a Wayland desktop without a shortcut portal, where the
    // user binds the key in the compositor to our command; nothing has been
    // heard over that binding yet.
    enum class Kind { inactive, active, unavailable, needsBinding };
    Kind kind = Kind::active;
    // Meaningful only for `inactive`.
    AccessibilityGrantDiagnosis diagnosis = AccessibilityGrantDiagnosis::granted;
    // For `unavailable`: the shortcut monitor's own explanation (no display,
    // a Wayland session, keys another application reserves); may be empty.
    // For `needsBinding`: what to add to the compositor's configuration.
    std::string reason;
    // Which road the shortcut takes when it is not X11's ("the desktop's
    // shortcut portal, as Ctrl+Alt+D"); empty on X11.
    std::string route;

    static GlobalShortcutStatus inactive(AccessibilityGrantDiagnosis diagnosis) {
        return {Kind::inactive, diagnosis, {}, {}};
    }
    static GlobalShortcutStatus active(std::string route = {}) {
        return {Kind::active, AccessibilityGrantDiagnosis::granted, {}, std::move(route)};
    }
    static GlobalShortcutStatus unavailable(std::string reason = {}) {
        return {Kind::unavailable, AccessibilityGrantDiagnosis::granted, std::move(reason), {}};
    }
    static GlobalShortcutStatus needsBinding(std::string lines, std::string route) {
        return {Kind::needsBinding, AccessibilityGrantDiagnosis::granted, std::move(lines), std::move(route)};
    }

    // A short stable token for logs.
    std::string_view logDescription() const;

    friend bool operator==(const GlobalShortcutStatus& a, const GlobalShortcutStatus& b) {
        return a.kind == b.kind && (a.kind != Kind::inactive || a.diagnosis == b.diagnosis) &&
               ((a.kind != Kind::unavailable && a.kind != Kind::needsBinding) || a.reason == b.reason) &&
               a.route == b.route;
    }
};

enum class GlobalShortcutRepair { allow, repair, retry };

struct GlobalShortcutStatusPresentation {
    std::string title;
    std::string detail;
    std::string actionTitle;
    GlobalShortcutRepair action = GlobalShortcutRepair::allow;

    // Nothing for an active shortcut. `shortcut` is the shortcut's display text.
    static std::optional<GlobalShortcutStatusPresentation> make(const GlobalShortcutStatus& status,
                                                                std::string_view shortcut);

    friend bool operator==(const GlobalShortcutStatusPresentation&, const GlobalShortcutStatusPresentation&) = default;
};

}  // namespace vantoril::app
