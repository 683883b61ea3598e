#pragma once
// The on-device clean-up of a dictation: its outcomes and result, the
// prompt sent to a language model, the response budget, and the cleaner
// used where no on-device model exists (every Linux system today).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/concurrency/coroutine.h"
#include "base/time/clock.h"
#include "core/cleanup/transcript_cleanup_validation.h"
#include "core/models/raw_enum.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcription_result.h"

namespace vantoril::app {

enum class DictationCleanupOutcome {
    disabled,
    skippedMode,
    skippedEmpty,
    skippedLength,
    unavailable,
    unchanged,
    applied,
    timedOut,
    rejected,
    failed,
};

struct DictationCleanupAvailability {
    // Absent when available; else a complete sentence saying why not.
    std::optional<std::string> unavailableReason;

    static DictationCleanupAvailability available() { return {}; }
    static DictationCleanupAvailability unavailable(std::string reason) { return {std::move(reason)}; }
    bool isAvailable() const { return !unavailableReason; }

    friend bool operator==(const DictationCleanupAvailability&, const DictationCleanupAvailability&) = default;
};

struct DictationCleanupResult {
    core::TranscriptionResult transcription;
    DictationCleanupOutcome outcome = DictationCleanupOutcome::disabled;
    double duration = 0;
    core::TranscriptCleanupEditMetrics validationMetrics;
    std::optional<core::TranscriptCleanupRejectionReason> rejectionReason;

    friend bool operator==(const DictationCleanupResult&, const DictationCleanupResult&) = default;
};

struct DictationCleanupPrompt {
    DictationCleanupPrompt() = delete;

    static constexpr int maximumSourceCharacters = 1200;
    static constexpr std::string_view beginMarker = "BEGIN VANTORIL DICTATED TEXT";
    static constexpr std::string_view endMarker = "END VANTORIL DICTATED TEXT";

    static const std::string& instructions();

    // The per-call prompt around the trimmed source.
    static std::string envelope(std::string_view languageDescription, std::string_view source);

    static std::string languageDescription(core::SpeechLanguage configured,
                                           const std::optional<core::SpeechModelID>& modelID,
                                           const std::vector<core::SpeechLanguage>& detected);

    static bool genuinelyDetectsLanguage(const core::SpeechModelID& modelID);

    // One response token per UTF-8 byte of the source, within 128...1024.
    static int responseTokenBudget(std::string_view source);

    // The model's answer without the marker texts and trimmed.
    static std::string candidate(std::string_view answer);
};

// Decides the outcome before any model call: skippedEmpty, skippedLength,
// or nothing when the trimmed source may go to the model.
std::optional<DictationCleanupOutcome> precheckCleanup(std::string_view text);

// A result that leaves the transcription untouched.
DictationCleanupResult untouchedCleanupResult(const core::TranscriptionResult& transcription,
                                              DictationCleanupOutcome outcome, double duration = 0);

class DictationCleaning {
public:
    virtual ~DictationCleaning() = default;
    virtual DictationCleanupAvailability availability() const = 0;
    virtual void prewarm() = 0;
    // Never throws.
    virtual base::Async<DictationCleanupResult> clean(core::TranscriptionResult transcription,
                                                      core::SpeechLanguage language, base::Clock::Duration timeout) = 0;
};

// The cleaner where the system has no on-device language model.
class UnavailableDictationCleaner final : public DictationCleaning {
public:
    static constexpr std::string_view linuxReason = "Smart cleanup is not available on this system.";

    explicit UnavailableDictationCleaner(std::string reason = std::string(linuxReason))
        : availability_(DictationCleanupAvailability::unavailable(std::move(reason))) {}

    DictationCleanupAvailability availability() const override { return availability_; }
    void prewarm() override {}
    base::Async<DictationCleanupResult> clean(core::TranscriptionResult transcription, core::SpeechLanguage language,
                                              base::Clock::Duration timeout) override;

private:
    DictationCleanupAvailability availability_;
};

}  // namespace vantoril::app

template <>
struct vantoril::core::RawEnum<vantoril::app::DictationCleanupOutcome> {
    static constexpr std::string_view typeName = "DictationCleanupOutcome";
    static constexpr std::array<std::string_view, 10> rawValues = {
        "disabled",  "skippedMode", "skippedEmpty", "skippedLength", "unavailable",
        "unchanged", "applied",     "timedOut",     "rejected",      "failed"};
};
