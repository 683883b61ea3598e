#pragma once
// A health event and the envelope it travels in. The envelope's compact JSON
// is the one line format shared by the daily log, the upload outbox and
// batches, the support bundle and the system-log sink.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "base/json/coding.h"
#include "base/value/date.h"
#include "base/value/uuid.h"
#include "core/diagnostics/diagnostic_identifiers.h"
#include "core/diagnostics/diagnostic_payloads.h"

namespace vantoril::core {

// The payload alternatives stand in the order of DiagnosticEventKind.
using DiagnosticEvent = std::variant<
    diagnostic_events::AppLaunched, diagnostic_events::AppExited, diagnostic_events::ModelPrepare,
    diagnostic_events::CapturePhase, diagnostic_events::CaptureStalled, diagnostic_events::CaptureStallResolved,
    diagnostic_events::CaptureLaneActivity, diagnostic_events::InputIgnored, diagnostic_events::TranscriptionCompleted,
    diagnostic_events::InsertionCompleted, diagnostic_events::TranscriptionFallback,
    diagnostic_events::TranscriptionMeetingReview, diagnostic_events::HotkeyStatus, diagnostic_events::ErrorEvent>;

enum class DiagnosticEventKind {
    appLaunched,
    appExited,
    modelPrepare,
    capturePhase,
    captureStalled,
    captureStallResolved,
    captureLaneActivity,
    inputIgnored,
    transcriptionCompleted,
    insertionCompleted,
    transcriptionFallback,
    transcriptionMeetingReview,
    hotkeyStatus,
    error
};

template <>
struct RawEnum<DiagnosticEventKind> {
    static constexpr std::string_view typeName = "DiagnosticEventKind";
    static constexpr std::array<std::string_view, 14> rawValues = {"app.launched",
                                                                   "app.exited",
                                                                   "model.prepare",
                                                                   "capture.phase",
                                                                   "capture.stalled",
                                                                   "capture.stallResolved",
                                                                   "capture.laneActivity",
                                                                   "input.ignored",
                                                                   "transcription.completed",
                                                                   "insertion.completed",
                                                                   "transcription.fallback",
                                                                   "transcription.meetingReview",
                                                                   "hotkey.status",
                                                                   "error"};
};

static_assert(std::variant_size_v<DiagnosticEvent> == RawEnum<DiagnosticEventKind>::rawValues.size());

inline DiagnosticEventKind kindOf(const DiagnosticEvent& event) {
    return static_cast<DiagnosticEventKind>(event.index());
}

struct DiagnosticEnvelope {
    static constexpr std::int64_t schemaVersion = 1;

    base::UUID id;
    base::Date ts;
    base::UUID session;
    std::int64_t seq = 0;
    DiagnosticAppInfo app;
    std::string os;
    DiagnosticHardware hw;
    DiagnosticEvent event;

    DiagnosticEnvelope() = default;
    // Stores everything as given except `os`, which is sanitised.
    DiagnosticEnvelope(base::UUID id, base::Date ts, base::UUID session, std::int64_t seq, DiagnosticAppInfo app,
                       std::string_view os, DiagnosticHardware hw, DiagnosticEvent event);

    DiagnosticEventKind kind() const { return kindOf(event); }

    void encode(base::json::ObjectWriter& w) const;
    // Fails with "Unsupported diagnostic schema version" when `v` is not 1.
    static DiagnosticEnvelope decode(const base::json::ObjectReader& r);
    friend bool operator==(const DiagnosticEnvelope&, const DiagnosticEnvelope&) = default;
};

}  // namespace vantoril::core
