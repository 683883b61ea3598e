#pragma once
// The small values in which the central store publishes capture, engine,
// model and cloud-key state to the views. All are plain copyable values;
// the store notifies observers only when a new value is unequal to the old
// one, so equality here decides what counts as a change. Texts compare by
// canonical equivalence and are case-sensitive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/value/date.h"
#include "core/diagnostics/diagnostic_enums.h"
#include "core/models/speech_model_descriptor.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcription_mode.h"

namespace vantoril::app {

class RecordingPhase {
public:
    enum class Kind { idle, preparing, recording, finalizing, failed, transcribingFile };

    RecordingPhase() = default;
    static RecordingPhase idle() { return RecordingPhase(Kind::idle); }
    static RecordingPhase preparing() { return RecordingPhase(Kind::preparing); }
    static RecordingPhase recording(base::Date startedAt);
    static RecordingPhase finalizing() { return RecordingPhase(Kind::finalizing); }
    static RecordingPhase failed(std::string message);
    static RecordingPhase transcribingFile() { return RecordingPhase(Kind::transcribingFile); }

    Kind kind() const noexcept { return kind_; }
    // Set only for `recording`.
    base::Date startedAt() const noexcept { return startedAt_; }
    // Set only for `failed`.
    const std::string& message() const noexcept { return message_; }

    bool is(Kind kind) const noexcept { return kind_ == kind; }
    // No capture or file transcription runs: background work may act.
    bool isIdleOrFailed() const noexcept { return kind_ == Kind::idle || kind_ == Kind::failed; }

    friend bool operator==(const RecordingPhase& a, const RecordingPhase& b);

private:
    explicit RecordingPhase(Kind kind) : kind_(kind) {}
    Kind kind_ = Kind::idle;
    base::Date startedAt_{};
    std::string message_;
};

class EngineReadiness {
public:
    enum class Kind { cold, preparing, ready, failed };

    EngineReadiness() = default;
    static EngineReadiness cold() { return {}; }
    static EngineReadiness preparing(core::SpeechModelID model, base::Date since);
    static EngineReadiness ready(core::SpeechModelID model);
    static EngineReadiness failed(core::SpeechModelID model);

    Kind kind() const noexcept { return kind_; }
    // Absent only for `cold`.
    const std::optional<core::SpeechModelID>& model() const noexcept { return model_; }
    // Set only for `preparing`.
    base::Date since() const noexcept { return since_; }
    bool isPreparing(const core::SpeechModelID& model) const;

    friend bool operator==(const EngineReadiness& a, const EngineReadiness& b);

private:
    Kind kind_ = Kind::cold;
    std::optional<core::SpeechModelID> model_;
    base::Date since_{};
};

struct ModelRuntimeState {
    class Status {
    public:
        enum class Kind { checking, notInstalled, configured, ready, researchOnly, downloading, failed };

        Status() = default;
        static Status of(Kind kind);  // a case without payload
        static Status downloading(double fraction, std::string message);
        static Status failed(std::string message);

        Kind kind() const noexcept { return kind_; }
        double fraction() const noexcept { return fraction_; }
        const std::string& message() const noexcept { return message_; }

        friend bool operator==(const Status& a, const Status& b);

    private:
        Kind kind_ = Kind::checking;
        double fraction_ = 0;
        std::string message_;
    };

    core::SpeechModelID modelID;
    Status status;
    std::optional<std::int64_t> installedBytes;

    friend bool operator==(const ModelRuntimeState& a, const ModelRuntimeState& b) = default;
};

struct CaptureStall {
    core::DiagnosticStallCause waitingOn = core::DiagnosticStallCause::modelPrepare;
    base::Date since{};
    std::optional<core::SpeechModelID> modelID;

    friend bool operator==(const CaptureStall& a, const CaptureStall& b) = default;
};

// Ordered and hashable: the menu-bar label keys a task by it.
enum class MenuBarStatus { idle, recording, processing, complete };

class OpenAICredentialState {
public:
    enum class Kind { unchecked, checking, valid, invalid };

    OpenAICredentialState() = default;
    static OpenAICredentialState unchecked() { return {}; }
    static OpenAICredentialState checking();
    static OpenAICredentialState valid();
    static OpenAICredentialState invalid(std::string message);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

    friend bool operator==(const OpenAICredentialState& a, const OpenAICredentialState& b);

private:
    Kind kind_ = Kind::unchecked;
    std::string message_;
};

struct CaptureExecutionPolicy {
    // Whether a capture feeds a live streaming session instead of being
    // transcribed after the stop. The cloud realtime model always streams.
    static bool usesStreaming(const core::SpeechModelDescriptor& model, core::TranscriptionTiming timing);
};

// What happened to the audio of a capture abandoned after a stall.
enum class RecordingRetentionOutcome { discarded, preservedHistoryFailed, savedToHistory };

// The subject followed directly by the outcome's suffix (no separator added).
std::string stalledCaptureNotice(RecordingRetentionOutcome outcome, std::string_view subject);

}  // namespace vantoril::app

namespace vantoril::app {

// The phase as diagnostics report it: a file transcription counts as preparing.
core::DiagnosticCapturePhase diagnosticPhase(const RecordingPhase& phase);
// The menu-bar icon a phase shows (never `complete`).
MenuBarStatus menuBarStatus(const RecordingPhase& phase);

}  // namespace vantoril::app
