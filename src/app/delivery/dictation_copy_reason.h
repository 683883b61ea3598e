#pragma once
// Why a dictation was only copied to the clipboard, with the notice the user
// sees and the reason the insertion diagnostics record.

#include <optional>
#include <string>
#include <string_view>

#include "app/delivery/text_insertion_service.h"
#include "core/diagnostics/diagnostic_enums.h"

namespace vantoril::app {

// The reason an insertion event gives for a dictation that was not pasted.
using core::DiagnosticInsertionSkipReason;

// The insertion's own reasons (see copyReason), and the ones decided before
// insertion is attempted (meetingMode, insertionOff, ruleInsertionOff,
// frontmostChanged).
enum class DictationCopyReason {
    emptyTranscript,
    noTarget,
    accessibilityNotGranted,
    activationFailed,
    pasteFailed,
    meetingMode,
    insertionOff,
    ruleInsertionOff,
    frontmostChanged,
    modifiersHeld,
    noPasteShortcut,
    pasteNotRead,
};

// Why an insertion that did not paste left the text on the clipboard;
// nothing for a paste.
std::optional<DictationCopyReason> copyReason(TextInsertionService::Outcome outcome);

// The notice text. An absent name takes a generic phrase; an empty name is
// inserted as it is.
std::string notice(DictationCopyReason reason, const std::optional<std::string>& applicationName);

// The diagnostic reason of the same name.
DiagnosticInsertionSkipReason diagnosticReason(DictationCopyReason reason);

}  // namespace vantoril::app
