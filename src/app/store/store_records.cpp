/*
 * Builds the state values the store publishes and compares them. Each factory sets the kind and
 * only the payload that belongs to it, and each hand-written operator== compares the kind first,
 * then that payload. A payload field added without extending its operator would change without the
 * two values becoming unequal. The remaining functions are pure: they derive the streaming choice,
 * a notice text, the diagnostic phase and the menu-bar status from their arguments alone.
 */
#include "app/store/store_records.h"

#include <utility>

#include "base/text/normalization.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::app {

RecordingPhase RecordingPhase::recording(base::Date startedAt) {
    RecordingPhase phase(Kind::recording);
    phase.startedAt_ = startedAt;
    return phase;
}

RecordingPhase RecordingPhase::failed(std::string message) {
    RecordingPhase phase(Kind::failed);
    phase.message_ = std::move(message);
    return phase;
}

bool operator==(const RecordingPhase& a, const RecordingPhase& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        // A new start time makes a new value, so one recording following another directly still
        // counts as a change.
        case RecordingPhase::Kind::recording: return a.startedAt_ == b.startedAt_;
        // Canonical equivalence treats "é" stored as U+00E9 and as U+0065 U+0301 as the same text.
        case RecordingPhase::Kind::failed: return base::text::canonicallyEqual(a.message_, b.message_);
        default: return true;
    }
}

EngineReadiness EngineReadiness::preparing(core::SpeechModelID model, base::Date since) {
    EngineReadiness readiness;
    readiness.kind_ = Kind::preparing;
    readiness.model_ = std::move(model);
    readiness.since_ = since;
    return readiness;
}

EngineReadiness EngineReadiness::ready(core::SpeechModelID model) {
    EngineReadiness readiness;
    readiness.kind_ = Kind::ready;
    readiness.model_ = std::move(model);
    return readiness;
}

EngineReadiness EngineReadiness::failed(core::SpeechModelID model) {
    EngineReadiness readiness;
    readiness.kind_ = Kind::failed;
    readiness.model_ = std::move(model);
    return readiness;
}

// The kind is tested first, so ready(m) gives false for the same m; the test of `model_` guards
// the dereference.
bool EngineReadiness::isPreparing(const core::SpeechModelID& model) const {
    return kind_ == Kind::preparing && model_ && *model_ == model;
}

bool operator==(const EngineReadiness& a, const EngineReadiness& b) {
    if (a.kind_ != b.kind_ || a.model_ != b.model_) return false;
    // `since_` counts only while preparing: preparing the same model again from a later time is
    // unequal, while two ready values for one model are equal.
    return a.kind_ != EngineReadiness::Kind::preparing || a.since_ == b.since_;
}

// Meant for the kinds without payload: of(Kind::downloading) would carry fraction 0 and an empty
// message.
ModelRuntimeState::Status ModelRuntimeState::Status::of(Kind kind) {
    Status status;
    status.kind_ = kind;
    return status;
}

// The fraction is stored as given, with no clamping, so its range is up to the caller.
ModelRuntimeState::Status ModelRuntimeState::Status::downloading(double fraction, std::string message) {
    Status status;
    status.kind_ = Kind::downloading;
    status.fraction_ = fraction;
    status.message_ = std::move(message);
    return status;
}

ModelRuntimeState::Status ModelRuntimeState::Status::failed(std::string message) {
    Status status;
    status.kind_ = Kind::failed;
    status.message_ = std::move(message);
    return status;
}

bool operator==(const ModelRuntimeState::Status& a, const ModelRuntimeState::Status& b) {
    using Kind = ModelRuntimeState::Status::Kind;
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Kind::downloading:
            // The fractions are compared exactly, so a step from 0.50 to 0.51 is a change even
            // under the same message. A NaN would be unequal to itself and count as a change at
            // every comparison.
            return a.fraction_ == b.fraction_ && base::text::canonicallyEqual(a.message_, b.message_);
        case Kind::failed: return base::text::canonicallyEqual(a.message_, b.message_);
        default: return true;
    }
}

OpenAICredentialState OpenAICredentialState::checking() {
    OpenAICredentialState state;
    state.kind_ = Kind::checking;
    return state;
}

OpenAICredentialState OpenAICredentialState::valid() {
    OpenAICredentialState state;
    state.kind_ = Kind::valid;
    return state;
}

OpenAICredentialState OpenAICredentialState::invalid(std::string message) {
    OpenAICredentialState state;
    state.kind_ = Kind::invalid;
    state.message_ = std::move(message);
    return state;
}

bool operator==(const OpenAICredentialState& a, const OpenAICredentialState& b) {
    if (a.kind_ != b.kind_) return false;
    return a.kind_ != OpenAICredentialState::Kind::invalid || base::text::canonicallyEqual(a.message_, b.message_);
}

bool CaptureExecutionPolicy::usesStreaming(const core::SpeechModelDescriptor& model, core::TranscriptionTiming timing) {
    // This test has to come before the one on timing: the live model streams even with
    // `afterRecording`, where any other model gives false whatever its capabilities.
    if (model.id == core::VantorilModels::openAILiveTranscribe) return true;
    if (timing == core::TranscriptionTiming::afterRecording) return false;
    return model.has(core::ModelCapability::streaming);
}

std::string stalledCaptureNotice(RecordingRetentionOutcome outcome, std::string_view subject) {
    // The view points at string literals, which outlive the switch. With `discarded` and the
    // subject "Model stalled" the result is "Model stalled; recording discarded"; a value outside
    // the enumerators would leave the subject alone.
    std::string_view suffix;
    switch (outcome) {
        case RecordingRetentionOutcome::discarded: suffix = "; recording discarded"; break;
        case RecordingRetentionOutcome::preservedHistoryFailed:
            suffix = "; audio preserved; History save failed";
            break;
        case RecordingRetentionOutcome::savedToHistory: suffix = "; audio saved to History"; break;
    }
    std::string text(subject);
    text += suffix;
    return text;
}

}  // namespace vantoril::app

namespace vantoril::app {

core::DiagnosticCapturePhase diagnosticPhase(const RecordingPhase& phase) {
    using Kind = RecordingPhase::Kind;
    using Diagnostic = core::DiagnosticCapturePhase;
    switch (phase.kind()) {
        case Kind::idle: return Diagnostic::idle;
        case Kind::preparing: return Diagnostic::preparing;
        case Kind::recording: return Diagnostic::recording;
        case Kind::finalizing: return Diagnostic::finalizing;
        case Kind::failed: return Diagnostic::failed;
        case Kind::transcribingFile: return Diagnostic::preparing;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind is not handled.
    return Diagnostic::idle;
}

// This grouping differs from diagnosticPhase(): a file transcription is `processing` here but
// `preparing` there, so neither result can be derived from the other.
MenuBarStatus menuBarStatus(const RecordingPhase& phase) {
    using Kind = RecordingPhase::Kind;
    switch (phase.kind()) {
        case Kind::recording:
        // Preparing already shows the recording icon, so the icon stays the same when the phase
        // moves on to recording.
        case Kind::preparing: return MenuBarStatus::recording;
        case Kind::finalizing:
        case Kind::transcribingFile: return MenuBarStatus::processing;
        case Kind::idle:
        // A failure leaves no mark in the menu bar; it looks the same as idle.
        case Kind::failed: return MenuBarStatus::idle;
    }
    return MenuBarStatus::idle;
}

}  // namespace vantoril::app
