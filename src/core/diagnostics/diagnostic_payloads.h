/*
 * Declares the value types that carry the details of diagnostics events between the code that
 * reports them and their JSON form. Each one offers encode and decode, and those with numbers to
 * normalise add a static make, which is the way to build them from raw measurements. They are
 * aggregates without constructors, so a caller can also set fields directly and bypass make. Field
 * order is part of the contract, because the implementation fills many of them by position.
 */
#pragma once
// The payload record of each event kind. Constructors normalise (counts and
// durations raised to at least 0, versions and error kinds sanitised);
// decoding stores what it reads, except the lane-activity counts.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/coding.h"
#include "core/diagnostics/diagnostic_enums.h"
#include "core/diagnostics/diagnostic_identifiers.h"
#include "core/diagnostics/diagnostic_system_records.h"
#include "core/models/speech_model_id.h"

namespace vantoril::core::diagnostic_events {

// The fields whose names begin with "previous" are separate optionals; the type does not demand
// that they are set together.
struct AppLaunched {
    DiagnosticLaunchKind launchKind = DiagnosticLaunchKind::normal;
    std::optional<std::int64_t> previousBuild;
    std::optional<DiagnosticCapturePhase> previousPhase;
    std::optional<DiagnosticStallCause> previousWaitingOn;
    // Nothing and 0 differ here: make keeps an absent time absent and turns a negative one into 0.
    std::optional<std::int64_t> previousPhaseElapsedMs;
    std::int64_t secondsSinceBoot = 0;
    bool osChanged = false;
    // After make this holds digits and points only, at most 16 of them; after decode it is
    // whatever the input held.
    std::optional<std::string> previousOS;
    std::optional<std::int64_t> freeDiskGB;

    static AppLaunched make(DiagnosticLaunchKind launchKind, std::optional<std::int64_t> previousBuild,
                            std::optional<DiagnosticCapturePhase> previousPhase,
                            std::optional<DiagnosticStallCause> previousWaitingOn,
                            std::optional<std::int64_t> previousPhaseElapsedMs, std::int64_t secondsSinceBoot,
                            bool osChanged, std::optional<std::string> previousOS,
                            std::optional<std::int64_t> freeDiskGB);
    void encode(base::json::ObjectWriter& w) const;
    static AppLaunched decode(const base::json::ObjectReader& r);
    // Compares field by field in declaration order. An absent optional is unequal to one that
    // holds 0, so the difference between not known and zero counts in comparisons too.
    friend bool operator==(const AppLaunched&, const AppLaunched&) = default;
};

// A default record claims a clean exit, so code that reports another kind of exit has to set the
// flag itself.
struct AppExited {
    bool clean = true;
    std::int64_t uptimeSeconds = 0;

    static AppExited make(bool clean, std::int64_t uptimeSeconds);
    void encode(base::json::ObjectWriter& w) const;
    static AppExited decode(const base::json::ObjectReader& r);
    friend bool operator==(const AppExited&, const AppExited&) = default;
};

// The defaults describe a prewarm that succeeded in no time, so a partly filled record looks like
// a success. Going through make also drops a stage record without any time, which setting the
// fields by hand does not.
struct ModelPrepare {
    SpeechModelID model;
    DiagnosticPrepareTrigger trigger = DiagnosticPrepareTrigger::prewarm;
    DiagnosticOutcome outcome = DiagnosticOutcome::succeeded;
    std::int64_t durationMs = 0;
    std::int64_t concurrentCallers = 0;
    bool coldProcess = false;
    std::int64_t aneCompiledEntries = 0;
    std::int64_t aneCacheEntries = 0;
    // Absent both when no stages were passed to make and when the passed ones were empty; the two
    // cases look alike afterwards.
    std::optional<ModelPrepareStages> stages;
    std::optional<DiagnosticSystemState> system;
    // Not tied to outcome, so a reader should test it separately and not infer it from a failure.
    std::optional<DiagnosticErrorKind> errorKind;

    static ModelPrepare make(SpeechModelID model, DiagnosticPrepareTrigger trigger, DiagnosticOutcome outcome,
                             std::int64_t durationMs, std::int64_t concurrentCallers, bool coldProcess,
                             std::int64_t aneCompiledEntries, std::int64_t aneCacheEntries,
                             std::optional<ModelPrepareStages> stages, std::optional<DiagnosticSystemState> system,
                             std::optional<DiagnosticErrorKind> errorKind);
    void encode(base::json::ObjectWriter& w) const;
    static ModelPrepare decode(const base::json::ObjectReader& r);
    friend bool operator==(const ModelPrepare&, const ModelPrepare&) = default;
};

// One step from a phase to another. The default goes from idle to idle, which the type allows, so
// equal phases have to be ruled out by the caller if they matter.
struct CapturePhase {
    DiagnosticCapturePhase from = DiagnosticCapturePhase::idle;
    DiagnosticCapturePhase to = DiagnosticCapturePhase::idle;
    std::int64_t elapsedInPhaseMs = 0;
    DiagnosticPhaseTrigger trigger = DiagnosticPhaseTrigger::system;
    std::optional<SpeechModelID> model;

    static CapturePhase make(DiagnosticCapturePhase from, DiagnosticCapturePhase to, std::int64_t elapsedInPhaseMs,
                             DiagnosticPhaseTrigger trigger, std::optional<SpeechModelID> model);
    void encode(base::json::ObjectWriter& w) const;
    static CapturePhase decode(const base::json::ObjectReader& r);
    friend bool operator==(const CapturePhase&, const CapturePhase&) = default;
};

// Reports a wait that is still going on; CaptureStallResolved repeats phase, time and cause and
// adds how the wait ended.
struct CaptureStalled {
    DiagnosticCapturePhase phase = DiagnosticCapturePhase::idle;
    std::int64_t elapsedMs = 0;
    DiagnosticStallCause waitingOn = DiagnosticStallCause::modelPrepare;
    // Independent of waitingOn: even a record that waits on modelPrepare may come without a model.
    std::optional<SpeechModelID> model;

    static CaptureStalled make(DiagnosticCapturePhase phase, std::int64_t elapsedMs, DiagnosticStallCause waitingOn,
                               std::optional<SpeechModelID> model);
    void encode(base::json::ObjectWriter& w) const;
    static CaptureStalled decode(const base::json::ObjectReader& r);
    friend bool operator==(const CaptureStalled&, const CaptureStalled&) = default;
};

// Stands on its own, with no identifier that points back to the CaptureStalled record it follows.
struct CaptureStallResolved {
    DiagnosticCapturePhase phase = DiagnosticCapturePhase::idle;
    std::int64_t elapsedMs = 0;
    DiagnosticStallCause waitingOn = DiagnosticStallCause::modelPrepare;
    DiagnosticStallResolution resolution = DiagnosticStallResolution::completed;
    bool audioRetained = false;

    static CaptureStallResolved make(DiagnosticCapturePhase phase, std::int64_t elapsedMs,
                                     DiagnosticStallCause waitingOn, DiagnosticStallResolution resolution,
                                     bool audioRetained);
    void encode(base::json::ObjectWriter& w) const;
    static CaptureStallResolved decode(const base::json::ObjectReader& r);
    friend bool operator==(const CaptureStallResolved&, const CaptureStallResolved&) = default;
};

// Two lanes, microphone and system, each with a total and an active time in milliseconds. An
// active time above its total is possible, so a share computed from them needs its own limit and a
// guard against a total of 0.
struct CaptureLaneActivity {
    std::int64_t microphoneTotalMs = 0;
    std::int64_t microphoneActiveMs = 0;
    std::int64_t systemTotalMs = 0;
    std::int64_t systemActiveMs = 0;
    std::int64_t deviceRebuildCount = 0;
    // 0 means either that no chunk was dropped or that the line read had no such key.
    std::int64_t laneArchiveDroppedChunkCount = 0;

    static CaptureLaneActivity make(std::int64_t microphoneTotalMs, std::int64_t microphoneActiveMs,
                                    std::int64_t systemTotalMs, std::int64_t systemActiveMs,
                                    std::int64_t deviceRebuildCount, std::int64_t laneArchiveDroppedChunkCount);
    void encode(base::json::ObjectWriter& w) const;
    static CaptureLaneActivity decode(const base::json::ObjectReader& r);
    friend bool operator==(const CaptureLaneActivity&, const CaptureLaneActivity&) = default;
};

// Has no make, since it holds no number that would need a floor; fill it with braces in the order
// input, phase, stalled.
struct InputIgnored {
    DiagnosticInputSource input = DiagnosticInputSource::hotkey;
    DiagnosticCapturePhase phase = DiagnosticCapturePhase::idle;
    bool stalled = false;

    void encode(base::json::ObjectWriter& w) const;
    static InputIgnored decode(const base::json::ObjectReader& r);
    friend bool operator==(const InputIgnored&, const InputIgnored&) = default;
};

// The three times are independent measurements that nothing here adds up or compares, so a ratio
// of them has to allow for a divisor of 0.
struct TranscriptionCompleted {
    SpeechModelID model;
    DiagnosticOutcome outcome = DiagnosticOutcome::succeeded;
    std::int64_t audioMs = 0;
    std::int64_t processingMs = 0;
    std::int64_t wallMs = 0;
    bool streaming = false;
    std::optional<DiagnosticErrorKind> errorKind;

    static TranscriptionCompleted make(SpeechModelID model, DiagnosticOutcome outcome, std::int64_t audioMs,
                                       std::int64_t processingMs, std::int64_t wallMs, bool streaming,
                                       std::optional<DiagnosticErrorKind> errorKind);
    void encode(base::json::ObjectWriter& w) const;
    static TranscriptionCompleted decode(const base::json::ObjectReader& r);
    friend bool operator==(const TranscriptionCompleted&, const TranscriptionCompleted&) = default;
};

// Built by setting the fields directly. The reason is optional for every outcome, so a skipped
// insertion without a reason is a valid record.
struct InsertionCompleted {
    DiagnosticInsertionOutcome outcome = DiagnosticInsertionOutcome::inserted;
    std::optional<DiagnosticInsertionSkipReason> skipReason;

    void encode(base::json::ObjectWriter& w) const;
    static InsertionCompleted decode(const base::json::ObjectReader& r);
    friend bool operator==(const InsertionCompleted&, const InsertionCompleted&) = default;
};

// The default action is kept, so a record that leaves the action unset reads as if that had been
// chosen.
struct TranscriptionFallback {
    SpeechModelID primary;
    SpeechModelID fallback;
    DiagnosticFallbackAction action = DiagnosticFallbackAction::kept;
    std::int64_t durationMs = 0;

    static TranscriptionFallback make(SpeechModelID primary, SpeechModelID fallback, DiagnosticFallbackAction action,
                                      std::int64_t durationMs);
    void encode(base::json::ObjectWriter& w) const;
    static TranscriptionFallback decode(const base::json::ObjectReader& r);
    friend bool operator==(const TranscriptionFallback&, const TranscriptionFallback&) = default;
};

// Both models are identified apart from the state: secondary may be missing in any state, and the
// type does not check that it fits.
struct TranscriptionMeetingReview {
    SpeechModelID primary;
    std::optional<SpeechModelID> secondary;
    MeetingQualityReviewState state = MeetingQualityReviewState::notRequested;
    // Unlike the optional reason in InsertionCompleted, absence is expressed by the value none, so
    // the key takes part in every written record.
    MeetingQualitySkipReason skipReason = MeetingQualitySkipReason::none;
    std::int64_t unitCount = 0;
    // May exceed unitCount, as neither make nor decode compares the two.
    std::int64_t reviewedUnitCount = 0;
    std::int64_t durationMs = 0;

    static TranscriptionMeetingReview make(SpeechModelID primary, std::optional<SpeechModelID> secondary,
                                           MeetingQualityReviewState state, MeetingQualitySkipReason skipReason,
                                           std::int64_t unitCount, std::int64_t reviewedUnitCount,
                                           std::int64_t durationMs);
    void encode(base::json::ObjectWriter& w) const;
    static TranscriptionMeetingReview decode(const base::json::ObjectReader& r);
    friend bool operator==(const TranscriptionMeetingReview&, const TranscriptionMeetingReview&) = default;
};

// A default record says the hotkey is active, so another state has to be set explicitly.
struct HotkeyStatus {
    DiagnosticHotkeyState state = DiagnosticHotkeyState::active;

    void encode(base::json::ObjectWriter& w) const;
    static HotkeyStatus decode(const base::json::ObjectReader& r);
    friend bool operator==(const HotkeyStatus&, const HotkeyStatus&) = default;
};

struct ErrorEvent {
    DiagnosticErrorDomain domain = DiagnosticErrorDomain::capture;
    // The initialiser is needed because DiagnosticErrorKind has no default constructor; without it
    // ErrorEvent{} would not compile. Braces are used since its constructor is explicit, which
    // rules out the form with an equals sign and plain text.
    DiagnosticErrorKind kind{"unknown"};
    std::optional<DiagnosticErrorStage> stage;

    // The kind of a caught exception: never its message.
    static ErrorEvent fromError(DiagnosticErrorDomain domain, const std::exception_ptr& error,
                                std::optional<DiagnosticErrorStage> stage);
    void encode(base::json::ObjectWriter& w) const;
    static ErrorEvent decode(const base::json::ObjectReader& r);
    friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

// Seconds to whole milliseconds, cut toward zero.
std::int64_t millisecondsFromSeconds(double seconds);

}  // namespace vantoril::core::diagnostic_events
