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
    enum class Kind { inactive, active, unavailable };
    Kind kind = Kind::active;
    // Meaningful only for `inactive`.
    AccessibilityGrantDiagnosis diagnosis = AccessibilityGrantDiagnosis::granted;
    // For `unavailable`: the shortcut monitor's own explanation (no display,
    // a Wayland session, keys another application reserves); may be empty.
    std::string reason;

    static GlobalShortcutStatus inactive(AccessibilityGrantDiagnosis diagnosis) { return {Kind::inactive, diagnosis}; }
    static GlobalShortcutStatus active() { return {Kind::active}; }
    static GlobalShortcutStatus unavailable(std::string reason = {}) {
        return {Kind::unavailable, AccessibilityGrantDiagnosis::granted, std::move(reason)};
    }

    // A short stable token for logs.
    std::string_view logDescription() const;

    friend bool operator==(const GlobalShortcutStatus& a, const GlobalShortcutStatus& b) {
        return a.kind == b.kind && (a.kind != Kind::inactive || a.diagnosis == b.diagnosis) &&
               (a.kind != Kind::unavailable || a.reason == b.reason);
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
