/*
 * Holds the measurements of a dictation as a plain value that can be compared, written to JSON and
 * read back. The result enum gets its JSON spelling from the RawEnum specialization at the end,
 * which has to stay in step with the enumerators.
 */
#pragma once
// The timings and outcome of one finished dictation, from the release of
// the shortcut to idle. Durations are seconds. JSON keys are the field
// names; the two optional fields are left out when absent.

#include <array>
#include <optional>
#include <string_view>

#include "app/delivery/dictation_cleanup.h"
#include "base/json/json.h"
#include "base/value/date.h"
#include "core/cleanup/transcript_cleanup_validation.h"
#include "core/models/raw_enum.h"
#include "core/models/speech_model_id.h"

namespace vantoril::app {

// Order matters: the rawValues table below follows it.
enum class DictationDeliveryOutcome { inserted, copied, saved, noSpeech };

struct DictationDeliveryMetrics {
    base::Date createdAt;
    core::SpeechModelID modelID;
    double audioDuration = 0;
    double modelProcessingTime = 0;
    double captureStopTime = 0;
    double captureStopDispatchTime = 0;
    double captureDeviceStopTime = 0;
    double captureStreamDrainTime = 0;
    double captureWriterFinishTime = 0;
    double transcriptionWallTime = 0;
    double deterministicCleanupTime = 0;
    int deterministicRemovedFillers = 0;
    double smartCleanupTime = 0;
    DictationCleanupOutcome smartCleanupOutcome = DictationCleanupOutcome::disabled;
    int smartInsertedTokens = 0;
    int smartDeletedTokens = 0;
    std::optional<core::TranscriptCleanupRejectionReason> smartRejectionReason;
    double historyPersistenceTime = 0;
    std::optional<double> insertionCallTime;
    double releaseToDeliveryTime = 0;
    double releaseToIdleTime = 0;
    bool transcriptWasEmpty = false;
    bool hadUsableSignal = false;
    // A default-constructed value already says inserted, so code that fills one in must set the
    // outcome for the other endings.
    DictationDeliveryOutcome outcome = DictationDeliveryOutcome::inserted;

    static DictationDeliveryMetrics decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    // Compares member by member, durations exactly and without a tolerance.
    friend bool operator==(const DictationDeliveryMetrics&, const DictationDeliveryMetrics&) = default;
};

}  // namespace vantoril::app

// Stands outside vantoril::app because a specialization must be declared in a namespace that
// encloses its template. The strings follow enumerator order: saved has the value 2, and
// rawValues[2] is "saved".
template <>
struct vantoril::core::RawEnum<vantoril::app::DictationDeliveryOutcome> {
    static constexpr std::string_view typeName = "DictationDeliveryOutcome";
    static constexpr std::array<std::string_view, 4> rawValues = {"inserted", "copied", "saved", "noSpeech"};
};
