#include "app/models/global_shortcut_status.h"

namespace vantoril::app {

std::string_view GlobalShortcutStatus::logDescription() const {
    switch (kind) {
        case Kind::active: return "active";
        case Kind::unavailable: return "tap-unavailable";
        case Kind::inactive: break;
    }
    switch (diagnosis) {
        case AccessibilityGrantDiagnosis::granted: return "inactive";
        case AccessibilityGrantDiagnosis::neverGranted: return "accessibility-not-granted";
        case AccessibilityGrantDiagnosis::lost: return "accessibility-lost";
        case AccessibilityGrantDiagnosis::lostAfterSigningChange: return "accessibility-lost-after-signing-change";
    }
    return "inactive";
}

std::optional<GlobalShortcutStatusPresentation> GlobalShortcutStatusPresentation::make(
    const GlobalShortcutStatus& status, std::string_view shortcut) {
    const std::string s(shortcut);
    switch (status.kind) {
        case GlobalShortcutStatus::Kind::active: return std::nullopt;
        case GlobalShortcutStatus::Kind::unavailable:
            if (!status.reason.empty()) {
                return GlobalShortcutStatusPresentation{s + " could not be registered", status.reason, "Retry",
                                                        GlobalShortcutRepair::retry};
            }
            return GlobalShortcutStatusPresentation{
                s + " could not be registered",
                "macOS refused the keyboard event tap. Retry, or quit and reopen Vantoril.", "Retry",
                GlobalShortcutRepair::retry};
        case GlobalShortcutStatus::Kind::inactive: break;
    }
    switch (status.diagnosis) {
        case AccessibilityGrantDiagnosis::lost:
            return GlobalShortcutStatusPresentation{
                s + " stopped working outside Vantoril",
                "Accessibility is switched off for Vantoril. Repair reopens the switch so you can turn it back on.",
                "Repair", GlobalShortcutRepair::repair};
        case AccessibilityGrantDiagnosis::lostAfterSigningChange:
            return GlobalShortcutStatusPresentation{
                s + " stopped working outside Vantoril",
                "macOS dropped the Accessibility permission when Vantoril's code signature changed. Repair clears "
                "the stale entry and reopens the switch.",
                "Repair", GlobalShortcutRepair::repair};
        case AccessibilityGrantDiagnosis::granted:
        case AccessibilityGrantDiagnosis::neverGranted: break;
    }
    return GlobalShortcutStatusPresentation{"Allow Accessibility to use " + s + " in any app",
                                            "Until then the shortcut only works while Vantoril is the active app.",
                                            "Allow", GlobalShortcutRepair::allow};
}

}  // namespace vantoril::app
