/*
 * Turns a shortcut status into two texts: a fixed token for the log, and the title, detail and
 * repair button shown to the user. Both functions switch on the kind first and fall through to a
 * second switch on the diagnosis for an inactive shortcut, because the diagnosis counts for that
 * kind alone. The presentation is empty for a working shortcut, so callers must test the optional
 * before reading it.
 */
#include "app/models/global_shortcut_status.h"

namespace vantoril::app {

std::string_view GlobalShortcutStatus::logDescription() const {
    switch (kind) {
        case Kind::active: return "active";
        case Kind::unavailable: return "tap-unavailable";
        case Kind::needsBinding: return "needs-compositor-binding";
        case Kind::inactive: break;
    }
    // The view returned points at a string literal, so it stays valid after the status is gone. A
    // granted diagnosis adds nothing to the log and gives the plain "inactive".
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
    // The copy is needed because a string_view cannot be joined to a literal with +.
    const std::string s(shortcut);
    switch (status.kind) {
        case GlobalShortcutStatus::Kind::active: return std::nullopt;
        case GlobalShortcutStatus::Kind::needsBinding:
            return GlobalShortcutStatusPresentation{s + " needs a key binding in your desktop", status.reason,
                                                    "Check Again", GlobalShortcutRepair::retry};
        case GlobalShortcutStatus::Kind::unavailable:
            // A reason from the monitor wins over the general X server text below, which stands in
            // when the reason is empty.
            if (!status.reason.empty()) {
                return GlobalShortcutStatusPresentation{s + " could not be registered", status.reason, "Retry",
                                                        GlobalShortcutRepair::retry};
            }
            return GlobalShortcutStatusPresentation{
                s + " could not be registered",
                "The X server refused to pass the keys to Vantoril. Retry, or quit and reopen Vantoril.", "Retry",
                GlobalShortcutRepair::retry};
        case GlobalShortcutStatus::Kind::inactive: break;
    }
    switch (status.diagnosis) {
        // X11 grants no permission that could be withdrawn: what was lost is
        // the connection to the X server's key events.
        case AccessibilityGrantDiagnosis::lost:
        case AccessibilityGrantDiagnosis::lostAfterSigningChange:
            return GlobalShortcutStatusPresentation{
                s + " stopped working outside Vantoril",
                "Vantoril lost the X server's key events. Repair connects to them again.", "Repair",
                GlobalShortcutRepair::repair};
        // Both leave the switch for the last return, whose action is allow, whereas the two lost
        // cases offer repair.
        case AccessibilityGrantDiagnosis::granted:
        case AccessibilityGrantDiagnosis::neverGranted: break;
    }
    return GlobalShortcutStatusPresentation{
        s + " works only inside Vantoril",
        "Shortcuts in other applications need an X11 session. Until then the shortcut only works while Vantoril is "
        "the active app.",
        "Check Again", GlobalShortcutRepair::allow};
}

}  // namespace vantoril::app
