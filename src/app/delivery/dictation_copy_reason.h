#pragma once
// Why a dictation was only copied to the clipboard, with the notice the user
// sees and the reason the insertion diagnostics record.

#include <optional>
#include <string>
#include <string_view>

#include "core/diagnostics/diagnostic_enums.h"

namespace vantoril::app {

// The reason an insertion event gives for a dictation that was not pasted.
using core::DiagnosticInsertionSkipReason;

// The first five cases match the insertion outcomes of the same position;
// the rest are decided before insertion is attempted.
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
};

// The notice text. An absent name takes a generic phrase; an empty name is
// inserted as it is.
std::string notice(DictationCopyReason reason, const std::optional<std::string>& applicationName);

// The diagnostic reason of the same name.
DiagnosticInsertionSkipReason diagnosticReason(DictationCopyReason reason);

}  // namespace vantoril::app
