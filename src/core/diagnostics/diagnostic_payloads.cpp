/*
 * Builds, writes and reads the payload records of diagnostics events. A record with numbers
 * normally starts in make, which raises negative counts and durations to zero, leaves through
 * encode as a set of named keys, and comes back through decode under the same names. A new field
 * therefore has to be added in each of these places, and read as optional if lines written before
 * it are still to decode. Many records are built with braces, where values match fields by
 * position, so reordering fields in the header changes what these functions store.
 */
#include "core/diagnostics/diagnostic_payloads.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantoril::core::diagnostic_events {

namespace {

// The template argument is spelled out because the literal 0 is an int, and std::max cannot deduce
// one type from an int and a 64-bit value.
std::int64_t atLeastZero(std::int64_t value) { return std::max<std::int64_t>(0, value); }

// Keeps "not known" apart from zero: an absent value stays absent, while -5 becomes 0. The inner
// call passes a plain integer, so it picks the overload above by exact match and does not recurse.
std::optional<std::int64_t> atLeastZero(std::optional<std::int64_t> value) {
    if (!value) return std::nullopt;
    return atLeastZero(*value);
}

}  // namespace

// Negative input stays negative here, so -0.5 gives -500; the floor at zero is applied later by
// the make functions. 1.9996 seconds gives 1999, as the fraction of a millisecond is cut and not
// rounded.
std::int64_t millisecondsFromSeconds(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    // This test has to come before the clamp: NaN would pass through std::clamp, and converting it
    // to an integer is undefined behaviour. A product that overflows to infinity, as with 1e306
    // seconds, also gives 0, whereas a huge but finite one is clamped.
    if (!std::isfinite(ms)) return 0;
    // Slightly below the largest 64-bit integer, about 9.223e18. That maximum has no exact double
    // and would round up to 2^63, which no longer fits, so the cast needs a limit with some room.
    constexpr double limit = 9.2e18;
    return static_cast<std::int64_t>(std::clamp(ms, -limit, limit));
}

// previousBuild is the one number stored as passed; the elapsed time, the seconds since boot and
// the free disk space get the floor at zero. The optionals are not checked against each other, so
// a previous phase may arrive without its elapsed time.
AppLaunched AppLaunched::make(DiagnosticLaunchKind launchKind, std::optional<std::int64_t> previousBuild,
                              std::optional<DiagnosticCapturePhase> previousPhase,
                              std::optional<DiagnosticStallCause> previousWaitingOn,
                              std::optional<std::int64_t> previousPhaseElapsedMs, std::int64_t secondsSinceBoot,
                              bool osChanged, std::optional<std::string> previousOS,
                              std::optional<std::int64_t> freeDiskGB) {
    AppLaunched p;
    p.launchKind = launchKind;
    p.previousBuild = previousBuild;
    p.previousPhase = previousPhase;
    p.previousWaitingOn = previousWaitingOn;
    p.previousPhaseElapsedMs = atLeastZero(previousPhaseElapsedMs);
    p.secondsSinceBoot = atLeastZero(secondsSinceBoot);
    p.osChanged = osChanged;
    // An absent version stays absent, but text without a digit or point becomes "0", so the two
    // cases remain distinct. "macOS 15.1" is stored as "15.1".
    if (previousOS) p.previousOS = DiagnosticSanitizer::versionString(*previousOS);
    p.freeDiskGB = atLeastZero(freeDiskGB);
    return p;
}

void AppLaunched::encode(base::json::ObjectWriter& w) const {
    w.encode("launchKind", launchKind);
    w.encode("previousBuild", previousBuild);
    w.encode("previousPhase", previousPhase);
    w.encode("previousWaitingOn", previousWaitingOn);
    w.encode("previousPhaseElapsedMs", previousPhaseElapsedMs);
    w.encode("secondsSinceBoot", secondsSinceBoot);
    w.encode("osChanged", osChanged);
    w.encode("previousOS", previousOS);
    w.encode("freeDiskGB", freeDiskGB);
}

// Only launchKind, secondsSinceBoot and osChanged are read as required; the other six keys may be
// missing. Nothing passes through make, so a negative time or an unfiltered previousOS in the
// input is kept.
AppLaunched AppLaunched::decode(const base::json::ObjectReader& r) {
    AppLaunched p;
    p.launchKind = r.required<DiagnosticLaunchKind>("launchKind");
    p.previousBuild = r.optional<std::int64_t>("previousBuild");
    p.previousPhase = r.optional<DiagnosticCapturePhase>("previousPhase");
    p.previousWaitingOn = r.optional<DiagnosticStallCause>("previousWaitingOn");
    p.previousPhaseElapsedMs = r.optional<std::int64_t>("previousPhaseElapsedMs");
    p.secondsSinceBoot = r.required<std::int64_t>("secondsSinceBoot");
    p.osChanged = r.required<bool>("osChanged");
    p.previousOS = r.optional<std::string>("previousOS");
    p.freeDiskGB = r.optional<std::int64_t>("freeDiskGB");
    return p;
}

// An uptime below zero, for example after the clock was set back, is stored as 0.
AppExited AppExited::make(bool clean, std::int64_t uptimeSeconds) {
    return AppExited{clean, atLeastZero(uptimeSeconds)};
}

void AppExited::encode(base::json::ObjectWriter& w) const {
    w.encode("clean", clean);
    w.encode("uptimeSeconds", uptimeSeconds);
}

// Braced initialisation evaluates from left to right, so "clean" is read before "uptimeSeconds".
// The reads must follow the field order of the struct, here and in the other decoders that return
// a braced record.
AppExited AppExited::decode(const base::json::ObjectReader& r) {
    return AppExited{r.required<bool>("clean"), r.required<std::int64_t>("uptimeSeconds")};
}

// The outcome and errorKind are stored independently: a failure without a kind, or a success with
// one, is accepted. The kind needs no filtering here because its own constructor has done it.
ModelPrepare ModelPrepare::make(SpeechModelID model, DiagnosticPrepareTrigger trigger, DiagnosticOutcome outcome,
                                std::int64_t durationMs, std::int64_t concurrentCallers, bool coldProcess,
                                std::int64_t aneCompiledEntries, std::int64_t aneCacheEntries,
                                std::optional<ModelPrepareStages> stages, std::optional<DiagnosticSystemState> system,
                                std::optional<DiagnosticErrorKind> errorKind) {
    ModelPrepare p;
    p.model = std::move(model);
    p.trigger = trigger;
    p.outcome = outcome;
    p.durationMs = atLeastZero(durationMs);
    p.concurrentCallers = atLeastZero(concurrentCallers);
    p.coldProcess = coldProcess;
    p.aneCompiledEntries = atLeastZero(aneCompiledEntries);
    p.aneCacheEntries = atLeastZero(aneCacheEntries);
    // A stage record with no time at all says nothing; leave the key out.
    if (stages && !stages->isEmpty()) p.stages = stages;
    // Kept as passed; unlike the stages, it gets no test for being empty.
    p.system = system;
    p.errorKind = std::move(errorKind);
    return p;
}

void ModelPrepare::encode(base::json::ObjectWriter& w) const {
    w.encode("model", model);
    w.encode("trigger", trigger);
    w.encode("outcome", outcome);
    w.encode("durationMs", durationMs);
    w.encode("concurrentCallers", concurrentCallers);
    w.encode("coldProcess", coldProcess);
    w.encode("aneCompiledEntries", aneCompiledEntries);
    w.encode("aneCacheEntries", aneCacheEntries);
    w.encode("stages", stages);
    w.encode("system", system);
    w.encode("errorKind", errorKind);
}

// The emptiness test of make is not repeated, so a stages object found in the input stays set even
// if it holds no time. The numbers are also kept as read, while errorKind is filtered again by its
// Coding specialisation.
ModelPrepare ModelPrepare::decode(const base::json::ObjectReader& r) {
    ModelPrepare p;
    p.model = r.required<SpeechModelID>("model");
    p.trigger = r.required<DiagnosticPrepareTrigger>("trigger");
    p.outcome = r.required<DiagnosticOutcome>("outcome");
    p.durationMs = r.required<std::int64_t>("durationMs");
    p.concurrentCallers = r.required<std::int64_t>("concurrentCallers");
    p.coldProcess = r.required<bool>("coldProcess");
    p.aneCompiledEntries = r.required<std::int64_t>("aneCompiledEntries");
    p.aneCacheEntries = r.required<std::int64_t>("aneCacheEntries");
    p.stages = r.optional<ModelPrepareStages>("stages");
    p.system = r.optional<DiagnosticSystemState>("system");
    p.errorKind = r.optional<DiagnosticErrorKind>("errorKind");
    return p;
}

// Both phases have the same type, so swapped arguments compile and silently reverse the
// transition. Equal phases are accepted as well; only the elapsed time is adjusted.
CapturePhase CapturePhase::make(DiagnosticCapturePhase from, DiagnosticCapturePhase to, std::int64_t elapsedInPhaseMs,
                                DiagnosticPhaseTrigger trigger, std::optional<SpeechModelID> model) {
    return CapturePhase{from, to, atLeastZero(elapsedInPhaseMs), trigger, std::move(model)};
}

void CapturePhase::encode(base::json::ObjectWriter& w) const {
    w.encode("from", from);
    w.encode("to", to);
    w.encode("elapsedInPhaseMs", elapsedInPhaseMs);
    w.encode("trigger", trigger);
    w.encode("model", model);
}

// The first two reads share one type, so exchanging them would turn each transition around without
// a compile error.
CapturePhase CapturePhase::decode(const base::json::ObjectReader& r) {
    return CapturePhase{r.required<DiagnosticCapturePhase>("from"), r.required<DiagnosticCapturePhase>("to"),
                        r.required<std::int64_t>("elapsedInPhaseMs"), r.required<DiagnosticPhaseTrigger>("trigger"),
                        r.optional<SpeechModelID>("model")};
}

// Raises only the elapsed time. A missing model is passed on as missing, whatever the stall is
// waiting for.
CaptureStalled CaptureStalled::make(DiagnosticCapturePhase phase, std::int64_t elapsedMs,
                                    DiagnosticStallCause waitingOn, std::optional<SpeechModelID> model) {
    return CaptureStalled{phase, atLeastZero(elapsedMs), waitingOn, std::move(model)};
}

void CaptureStalled::encode(base::json::ObjectWriter& w) const {
    w.encode("phase", phase);
    w.encode("elapsedMs", elapsedMs);
    w.encode("waitingOn", waitingOn);
    w.encode("model", model);
}

// An elapsed time below zero is not corrected here, so a reader of stored lines cannot rely on the
// floor set by make.
CaptureStalled CaptureStalled::decode(const base::json::ObjectReader& r) {
    return CaptureStalled{r.required<DiagnosticCapturePhase>("phase"), r.required<std::int64_t>("elapsedMs"),
                          r.required<DiagnosticStallCause>("waitingOn"), r.optional<SpeechModelID>("model")};
}

// Nothing here links the record to an earlier CaptureStalled: phase, elapsed time and cause are
// given anew by the caller, and elapsedMs alone is changed if negative.
CaptureStallResolved CaptureStallResolved::make(DiagnosticCapturePhase phase, std::int64_t elapsedMs,
                                                DiagnosticStallCause waitingOn, DiagnosticStallResolution resolution,
                                                bool audioRetained) {
    return CaptureStallResolved{phase, atLeastZero(elapsedMs), waitingOn, resolution, audioRetained};
}

// Shares the keys "phase", "elapsedMs" and "waitingOn" with CaptureStalled; renaming one in a
// single record would make the two differ for whoever compares them.
void CaptureStallResolved::encode(base::json::ObjectWriter& w) const {
    w.encode("phase", phase);
    w.encode("elapsedMs", elapsedMs);
    w.encode("waitingOn", waitingOn);
    w.encode("resolution", resolution);
    w.encode("audioRetained", audioRetained);
}

CaptureStallResolved CaptureStallResolved::decode(const base::json::ObjectReader& r) {
    return CaptureStallResolved{r.required<DiagnosticCapturePhase>("phase"), r.required<std::int64_t>("elapsedMs"),
                                r.required<DiagnosticStallCause>("waitingOn"),
                                r.required<DiagnosticStallResolution>("resolution"), r.required<bool>("audioRetained")};
}

// Six integers of one type stand in a row, so the compiler cannot catch a wrong order. Each is
// floored alone and an active time is not limited by its total: a total of -5 with 20 active is
// stored as 0 and 20.
CaptureLaneActivity CaptureLaneActivity::make(std::int64_t microphoneTotalMs, std::int64_t microphoneActiveMs,
                                              std::int64_t systemTotalMs, std::int64_t systemActiveMs,
                                              std::int64_t deviceRebuildCount,
                                              std::int64_t laneArchiveDroppedChunkCount) {
    return CaptureLaneActivity{atLeastZero(microphoneTotalMs),  atLeastZero(microphoneActiveMs),
                               atLeastZero(systemTotalMs),      atLeastZero(systemActiveMs),
                               atLeastZero(deviceRebuildCount), atLeastZero(laneArchiveDroppedChunkCount)};
}

// The drop count is handed to the writer even when it is 0, although the reader can do without
// that key.
void CaptureLaneActivity::encode(base::json::ObjectWriter& w) const {
    w.encode("microphoneTotalMs", microphoneTotalMs);
    w.encode("microphoneActiveMs", microphoneActiveMs);
    w.encode("systemTotalMs", systemTotalMs);
    w.encode("systemActiveMs", systemActiveMs);
    w.encode("deviceRebuildCount", deviceRebuildCount);
    w.encode("laneArchiveDroppedChunkCount", laneArchiveDroppedChunkCount);
}

// Going through make means a stored -2 comes back as 0. A line without a drop count also gives 0,
// so the two cannot be told apart afterwards.
CaptureLaneActivity CaptureLaneActivity::decode(const base::json::ObjectReader& r) {
    // The only payload whose reader normalises: older lines lack the drop count.
    return make(r.required<std::int64_t>("microphoneTotalMs"), r.required<std::int64_t>("microphoneActiveMs"),
                r.required<std::int64_t>("systemTotalMs"), r.required<std::int64_t>("systemActiveMs"),
                r.required<std::int64_t>("deviceRebuildCount"),
                r.optional<std::int64_t>("laneArchiveDroppedChunkCount").value_or(0));
}

// This record has no make, as two enums and a flag leave no number to raise; callers fill the
// fields directly.
void InputIgnored::encode(base::json::ObjectWriter& w) const {
    w.encode("input", input);
    w.encode("phase", phase);
    w.encode("stalled", stalled);
}

InputIgnored InputIgnored::decode(const base::json::ObjectReader& r) {
    return InputIgnored{r.required<DiagnosticInputSource>("input"), r.required<DiagnosticCapturePhase>("phase"),
                        r.required<bool>("stalled")};
}

// The three times are floored one by one and not compared, so a processing time longer than the
// wall time is kept. The outcome does not decide whether errorKind is stored.
TranscriptionCompleted TranscriptionCompleted::make(SpeechModelID model, DiagnosticOutcome outcome,
                                                    std::int64_t audioMs, std::int64_t processingMs,
                                                    std::int64_t wallMs, bool streaming,
                                                    std::optional<DiagnosticErrorKind> errorKind) {
    // Read the values row by row: audioMs and processingMs end the first row, and wallMs opens the
    // second. These three share a type, so a slip between them would compile.
    return TranscriptionCompleted{std::move(model),    outcome,   atLeastZero(audioMs), atLeastZero(processingMs),
                                  atLeastZero(wallMs), streaming, std::move(errorKind)};
}

void TranscriptionCompleted::encode(base::json::ObjectWriter& w) const {
    w.encode("model", model);
    w.encode("outcome", outcome);
    w.encode("audioMs", audioMs);
    w.encode("processingMs", processingMs);
    w.encode("wallMs", wallMs);
    w.encode("streaming", streaming);
    w.encode("errorKind", errorKind);
}

// errorKind may be missing, and when present it passes through the DiagnosticErrorKind constructor
// again; the three times are taken as stored.
TranscriptionCompleted TranscriptionCompleted::decode(const base::json::ObjectReader& r) {
    return TranscriptionCompleted{r.required<SpeechModelID>("model"),          r.required<DiagnosticOutcome>("outcome"),
                                  r.required<std::int64_t>("audioMs"),         r.required<std::int64_t>("processingMs"),
                                  r.required<std::int64_t>("wallMs"),          r.required<bool>("streaming"),
                                  r.optional<DiagnosticErrorKind>("errorKind")};
}

void InsertionCompleted::encode(base::json::ObjectWriter& w) const {
    w.encode("outcome", outcome);
    w.encode("skipReason", skipReason);
}

// A skip reason is accepted with whichever outcome was stored, and a missing one is not treated as
// an error.
InsertionCompleted InsertionCompleted::decode(const base::json::ObjectReader& r) {
    return InsertionCompleted{r.required<DiagnosticInsertionOutcome>("outcome"),
                              r.optional<DiagnosticInsertionSkipReason>("skipReason")};
}

// The two models share a type, so their order at the call decides which one is recorded as the
// fallback. They may also be equal, since no comparison is made.
TranscriptionFallback TranscriptionFallback::make(SpeechModelID primary, SpeechModelID fallback,
                                                  DiagnosticFallbackAction action, std::int64_t durationMs) {
    return TranscriptionFallback{std::move(primary), std::move(fallback), action, atLeastZero(durationMs)};
}

void TranscriptionFallback::encode(base::json::ObjectWriter& w) const {
    w.encode("primary", primary);
    w.encode("fallback", fallback);
    w.encode("action", action);
    w.encode("durationMs", durationMs);
}

TranscriptionFallback TranscriptionFallback::decode(const base::json::ObjectReader& r) {
    return TranscriptionFallback{r.required<SpeechModelID>("primary"), r.required<SpeechModelID>("fallback"),
                                 r.required<DiagnosticFallbackAction>("action"),
                                 r.required<std::int64_t>("durationMs")};
}

// The reviewed count is not limited by the unit count: 12 reviewed of 10 is stored that way. Both
// counts and the duration are merely kept from going below zero.
TranscriptionMeetingReview TranscriptionMeetingReview::make(SpeechModelID primary,
                                                            std::optional<SpeechModelID> secondary,
                                                            MeetingQualityReviewState state,
                                                            MeetingQualitySkipReason skipReason, std::int64_t unitCount,
                                                            std::int64_t reviewedUnitCount, std::int64_t durationMs) {
    return TranscriptionMeetingReview{std::move(primary),
                                      std::move(secondary),
                                      state,
                                      skipReason,
                                      atLeastZero(unitCount),
                                      atLeastZero(reviewedUnitCount),
                                      atLeastZero(durationMs)};
}

void TranscriptionMeetingReview::encode(base::json::ObjectWriter& w) const {
    w.encode("primary", primary);
    w.encode("secondary", secondary);
    w.encode("state", state);
    w.encode("skipReason", skipReason);
    w.encode("unitCount", unitCount);
    w.encode("reviewedUnitCount", reviewedUnitCount);
    w.encode("durationMs", durationMs);
}

// Only the secondary model may be missing. skipReason is required even when nothing was skipped,
// because the value none stands for that case and encode passes it on like the others.
TranscriptionMeetingReview TranscriptionMeetingReview::decode(const base::json::ObjectReader& r) {
    return TranscriptionMeetingReview{
        r.required<SpeechModelID>("primary"),           r.optional<SpeechModelID>("secondary"),
        r.required<MeetingQualityReviewState>("state"), r.required<MeetingQualitySkipReason>("skipReason"),
        r.required<std::int64_t>("unitCount"),          r.required<std::int64_t>("reviewedUnitCount"),
        r.required<std::int64_t>("durationMs")};
}

// Written as an object with one key and not as a bare value, which leaves room for further keys.
void HotkeyStatus::encode(base::json::ObjectWriter& w) const { w.encode("state", state); }

HotkeyStatus HotkeyStatus::decode(const base::json::ObjectReader& r) {
    return HotkeyStatus{r.required<DiagnosticHotkeyState>("state")};
}

// The pointer is turned into a kind at once and is not kept, so the record does not extend the
// life of the exception. A null pointer, which std::current_exception() returns outside a handler,
// gives the kind "unknown".
ErrorEvent ErrorEvent::fromError(DiagnosticErrorDomain domain, const std::exception_ptr& error,
                                 std::optional<DiagnosticErrorStage> stage) {
    return ErrorEvent{domain, DiagnosticErrorKind::of(error), stage};
}

void ErrorEvent::encode(base::json::ObjectWriter& w) const {
    w.encode("domain", domain);
    w.encode("kind", kind);
    w.encode("stage", stage);
}

// The kind is filtered again while it is read, so a stored "a b" comes back as "ab". Domain and
// kind are required, the stage is not.
ErrorEvent ErrorEvent::decode(const base::json::ObjectReader& r) {
    return ErrorEvent{r.required<DiagnosticErrorDomain>("domain"), r.required<DiagnosticErrorKind>("kind"),
                      r.optional<DiagnosticErrorStage>("stage")};
}

}  // namespace vantoril::core::diagnostic_events
