/*
 * Builds envelopes whose every field is predictable, so tests can compare encoded text exactly and
 * vary only the event, the time or the sequence number.
 */
#pragma once
// Fixed envelopes for diagnostics tests: known ids, times and machine.

#include <chrono>
#include <string>

#include "base/value/date.h"
#include "base/value/uuid.h"
#include "core/diagnostics/diagnostic_event.h"

namespace diagnostics_test {

using namespace vantoril::core;

// The parse result is dereferenced unchecked, so the text must be a valid ISO 8601 date; uuid()
// below expects well-formed text in the same way.
inline base::Date at(std::string_view iso) { return *base::parseISO8601(iso); }

inline base::UUID uuid(std::string_view text) { return *base::UUID::fromString(text); }

inline const base::UUID kEnvelopeID = uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
inline const base::UUID kSessionID = uuid("11111111-2222-4333-8444-555555555555");

// These defaults are spelled out again as literal JSON in the event tests, so the two have to
// change together.
inline DiagnosticEnvelope envelope(DiagnosticEvent event, base::Date ts = at("2025-03-01T09:30:05Z"),
                                   std::int64_t seq = 0) {
    return DiagnosticEnvelope(kEnvelopeID, ts, kSessionID, seq, DiagnosticAppInfo(57, "1.4", DiagnosticChannel::beta),
                              "15.3", DiagnosticHardware(DiagnosticChipFamily::m3, 16, 8), std::move(event));
}

// The elapsed time is fixed at 120 ms and the trigger at hotkey; only the two phases vary.
inline DiagnosticEvent phaseEvent(DiagnosticCapturePhase from, DiagnosticCapturePhase to) {
    return diagnostic_events::CapturePhase::make(from, to, 120, DiagnosticPhaseTrigger::hotkey,
                                                 SpeechModelID("local.parakeet-tdt-v3-es-batch"));
}

}  // namespace diagnostics_test
