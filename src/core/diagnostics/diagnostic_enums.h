/*
 * Defines the fixed sets of values that diagnostics events report and pairs each set with a table
 * of strings through a specialisation of RawEnum. A local macro generates the table right after
 * its enumeration, with the strings in the order of the cases, so a case and its string have to be
 * added, moved or removed together. One function maps an input source to the trigger recorded for
 * a phase change. The macro is undefined at the end and does not reach files that include this
 * header.
 */
#pragma once
// The enumerations diagnostics events carry. Each is written as its raw
// string, which equals the case name; the order of the cases is fixed.

#include <array>
#include <string_view>

#include "core/models/meeting_quality_state.h"
#include "core/models/raw_enum.h"

namespace vantoril::core {

// Count is written by hand and sizes the array: one string too many does not compile, but one too
// few leaves an empty string at the end without an error. #Name turns the enumeration's identifier
// into typeName, so renaming the type changes that string too.
#define VANTORIL_DIAGNOSTIC_ENUM(Name, Count, ...)                                      \
    template <>                                                                         \
    struct RawEnum<Name> {                                                              \
        static constexpr std::string_view typeName = #Name;                             \
        static constexpr std::array<std::string_view, Count> rawValues = {__VA_ARGS__}; \
    };

// The cases have no explicit values and count from 0: afterUpdate is 2, and rawValues[2] is
// "afterUpdate". A case inserted before it shifts both, provided its string goes in at the same
// position.
enum class DiagnosticLaunchKind { firstLaunch, normal, afterUpdate, afterUncleanExit };
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticLaunchKind, 4, "firstLaunch", "normal", "afterUpdate", "afterUncleanExit")

enum class DiagnosticCapturePhase { idle, preparing, recording, finalizing, failed };
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticCapturePhase, 5, "idle", "preparing", "recording", "finalizing", "failed")

enum class DiagnosticStallCause { modelPrepare, transcription };
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticStallCause, 2, "modelPrepare", "transcription")

enum class DiagnosticStallResolution { completed, userAbandoned, watchdogAbandoned, failed };
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticStallResolution, 4, "completed", "userAbandoned", "watchdogAbandoned", "failed")

enum class DiagnosticPhaseTrigger { hotkey, menu, escape, ui, cli, budget, watchdog, pipeline, system };
// The first five cases mirror DiagnosticInputSource; the last four have no input source of their
// own.
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticPhaseTrigger, 9, "hotkey", "menu", "escape", "ui", "cli", "budget", "watchdog",
                         "pipeline", "system")

enum class DiagnosticPrepareTrigger { prewarm, capture, download, fileImport };
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticPrepareTrigger, 4, "prewarm", "capture", "download", "fileImport")

enum class DiagnosticOutcome { succeeded, failed, cancelled };
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticOutcome, 3, "succeeded", "failed", "cancelled")

enum class DiagnosticInputSource { hotkey, menu, escape, ui, cli };
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticInputSource, 5, "hotkey", "menu", "escape", "ui", "cli")

// A phase change that an input causes is recorded under that input.
constexpr DiagnosticPhaseTrigger phaseTriggerFor(DiagnosticInputSource source) {
    // Cases are matched by name, so the two enumerations need not keep the same numbers. Without a
    // default label, compilers that check switches over enumerations can warn when a new source is
    // not handled.
    switch (source) {
        case DiagnosticInputSource::hotkey: return DiagnosticPhaseTrigger::hotkey;
        case DiagnosticInputSource::menu: return DiagnosticPhaseTrigger::menu;
        case DiagnosticInputSource::escape: return DiagnosticPhaseTrigger::escape;
        case DiagnosticInputSource::ui: return DiagnosticPhaseTrigger::ui;
        case DiagnosticInputSource::cli: return DiagnosticPhaseTrigger::cli;
    }
    // Reached only when source holds a value that names none of the cases, such as 5 cast to the
    // type.
    return DiagnosticPhaseTrigger::system;
}

enum class DiagnosticHotkeyState { active, accessibilityNotGranted, tapUnavailable, recordingShortcut };
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticHotkeyState, 4, "active", "accessibilityNotGranted", "tapUnavailable",
                         "recordingShortcut")

enum class DiagnosticInsertionOutcome { inserted, copied, saved, skipped };
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticInsertionOutcome, 4, "inserted", "copied", "saved", "skipped")

enum class DiagnosticInsertionSkipReason {
    stalled,
    frontmostChanged,
    emptyTranscript,
    meetingMode,
    insertionOff,
    ruleInsertionOff,
    noTarget,
    accessibilityNotGranted,
    activationFailed,
    pasteFailed,
    modifiersHeld,
    noPasteShortcut,
    pasteNotRead
};
// accessibilityNotGranted is at position 7 here but at 1 in DiagnosticHotkeyState, so the numbers
// of the two types are not interchangeable.
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticInsertionSkipReason, 13, "stalled", "frontmostChanged", "emptyTranscript",
                         "meetingMode", "insertionOff", "ruleInsertionOff", "noTarget", "accessibilityNotGranted",
                         "activationFailed", "pasteFailed", "modifiersHeld", "noPasteShortcut", "pasteNotRead")

enum class DiagnosticFallbackAction { skippedNotInstalled, skippedNotResident, kept, swapped, failed };
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticFallbackAction, 5, "skippedNotInstalled", "skippedNotResident", "kept", "swapped",
                         "failed")

enum class DiagnosticErrorDomain {
    capture,
    transcription,
    models,
    insertion,
    vocabulary,
    cleanup,
    history,
    hotkey,
    diagnostics
};
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticErrorDomain, 9, "capture", "transcription", "models", "insertion", "vocabulary",
                         "cleanup", "history", "hotkey", "diagnostics")

enum class DiagnosticErrorStage {
    prepare,
    captureStart,
    transport,
    transcription,
    cleanup,
    history,
    insertion,
    exportBundle,
    upload,
    prewarm
};
// exportBundle is written as "export", a reserved word in C++ that cannot name a case. The string
// therefore cannot be derived from the case name here.
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticErrorStage, 10, "prepare", "captureStart", "transport", "transcription", "cleanup",
                         "history", "insertion", "export", "upload", "prewarm")

enum class DiagnosticThermalState { nominal, fair, serious, critical, unknown };
VANTORIL_DIAGNOSTIC_ENUM(DiagnosticThermalState, 5, "nominal", "fair", "serious", "critical", "unknown")

#undef VANTORIL_DIAGNOSTIC_ENUM

}  // namespace vantoril::core
