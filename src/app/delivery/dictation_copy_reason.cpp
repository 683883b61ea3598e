/*
 * Translates between three views of a dictation that ended on the clipboard. copyReason narrows an
 * insertion outcome to a reason, or to nothing for a paste; that reason then goes to notice for
 * the user's text and to diagnosticReason for the recorded value. The functions keep no state and
 * can be called in any order. A new reason needs a case in both notice and diagnosticReason,
 * otherwise it drops to the fallback after the switch.
 */
#include "app/delivery/dictation_copy_reason.h"

namespace vantoril::app {

// The name is used by the four reasons that mention an application; the others ignore it. With
// ruleInsertionOff, the name "Notes" gives "Copied to clipboard; the rule for Notes turns off
// insertion", and an absent name gives "the rule for this app" in the same place.
std::string notice(DictationCopyReason reason, const std::optional<std::string>& applicationName) {
    switch (reason) {
        case DictationCopyReason::emptyTranscript: return "Copied to clipboard";
        case DictationCopyReason::noTarget: return "Copied to clipboard; no app to paste into";
        case DictationCopyReason::accessibilityNotGranted:
            return "Copied to clipboard; this desktop doesn't let Vantoril paste";
        case DictationCopyReason::activationFailed:
            return "Copied to clipboard; couldn't switch back to " +
                   applicationName.value_or("the app you were dictating into");
        case DictationCopyReason::pasteFailed: return "Copied to clipboard; couldn't send the paste shortcut";
        case DictationCopyReason::meetingMode: return "Copied to clipboard; Meeting mode doesn't paste";
        // Same words as emptyTranscript, so the notice does not tell the two apart;
        // diagnosticReason does.
        case DictationCopyReason::insertionOff: return "Copied to clipboard";
        case DictationCopyReason::ruleInsertionOff:
            return "Copied to clipboard; the rule for " + applicationName.value_or("this app") + " turns off insertion";
        case DictationCopyReason::frontmostChanged:
            return "Copied to clipboard; the app you were dictating into changed";
        case DictationCopyReason::modifiersHeld:
            return "Copied to clipboard; keys were still held down, so nothing was pasted";
        case DictationCopyReason::noPasteShortcut:
            return "Copied to clipboard; " + applicationName.value_or("this app") + " has no paste shortcut to send";
        case DictationCopyReason::pasteNotRead:
            return "Copied to clipboard; " + applicationName.value_or("the app") + " didn't take the paste";
    }
    // Reached only by a value that has no case above; the bare text still holds for it.
    return "Copied to clipboard";
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new Outcome here.
std::optional<DictationCopyReason> copyReason(TextInsertionService::Outcome outcome) {
    using Outcome = TextInsertionService::Outcome;
    switch (outcome) {
        case Outcome::emptyTranscript: return DictationCopyReason::emptyTranscript;
        case Outcome::noTarget: return DictationCopyReason::noTarget;
        case Outcome::accessibilityNotGranted: return DictationCopyReason::accessibilityNotGranted;
        case Outcome::activationFailed: return DictationCopyReason::activationFailed;
        case Outcome::pasteFailed: return DictationCopyReason::pasteFailed;
        case Outcome::modifiersHeld: return DictationCopyReason::modifiersHeld;
        case Outcome::noPasteShortcut: return DictationCopyReason::noPasteShortcut;
        case Outcome::pasteNotRead: return DictationCopyReason::pasteNotRead;
        // The one outcome without a reason: an empty result means the text was pasted, so callers
        // must test it before use.
        case Outcome::pasted: return std::nullopt;
    }
    // An outcome without a case counts as a failed paste, not as a success.
    return DictationCopyReason::pasteFailed;
}

DiagnosticInsertionSkipReason diagnosticReason(DictationCopyReason reason) {
    switch (reason) {
        case DictationCopyReason::emptyTranscript: return DiagnosticInsertionSkipReason::emptyTranscript;
        case DictationCopyReason::noTarget: return DiagnosticInsertionSkipReason::noTarget;
        case DictationCopyReason::accessibilityNotGranted:
            return DiagnosticInsertionSkipReason::accessibilityNotGranted;
        case DictationCopyReason::activationFailed: return DiagnosticInsertionSkipReason::activationFailed;
        case DictationCopyReason::pasteFailed: return DiagnosticInsertionSkipReason::pasteFailed;
        case DictationCopyReason::meetingMode: return DiagnosticInsertionSkipReason::meetingMode;
        case DictationCopyReason::insertionOff: return DiagnosticInsertionSkipReason::insertionOff;
        case DictationCopyReason::ruleInsertionOff: return DiagnosticInsertionSkipReason::ruleInsertionOff;
        case DictationCopyReason::frontmostChanged: return DiagnosticInsertionSkipReason::frontmostChanged;
        case DictationCopyReason::modifiersHeld: return DiagnosticInsertionSkipReason::modifiersHeld;
        case DictationCopyReason::noPasteShortcut: return DiagnosticInsertionSkipReason::noPasteShortcut;
        case DictationCopyReason::pasteNotRead: return DiagnosticInsertionSkipReason::pasteNotRead;
    }
    // No case above yields stalled, so in this mapping it marks a reason that was not handled.
    return DiagnosticInsertionSkipReason::stalled;
}

}  // namespace vantoril::app
