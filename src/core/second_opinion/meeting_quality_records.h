#pragma once
// The values the meeting quality review passes between its planner, unit
// review, composition, checkpoints and reports. Unit reviews are stored in
// review checkpoints and reports in history entries, so their JSON forms are
// file formats: one object per record, keys equal to the field names, every
// key required when read.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "core/models/meeting_quality_state.h"
#include "core/models/raw_enum.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcript_segment.h"

namespace vantoril::core {

// What one span of a unit receives.
enum class MeetingQualityAction {
    keptPrimary,       // the primary words stand
    languageRepair,    // replaced by the language candidate's words
    deletionRecovery,  // replaced by the shifted candidate's words, which hold words the primary dropped
};

template <>
struct RawEnum<MeetingQualityAction> {
    static constexpr std::string_view typeName = "MeetingQualityAction";
    static constexpr std::array<std::string_view, 3> rawValues = {"keptPrimary", "languageRepair", "deletionRecovery"};
};

// One review unit. Primary words whose midpoint lies in [startTime, endTime)
// belong to it; the decoded window adds up to 2 s of context on each side,
// clamped to the audio.
struct MeetingQualityUnit {
    std::int64_t index = 0;
    double startTime = 0;
    double endTime = 0;
    double decodeStartTime = 0;
    double decodeEndTime = 0;

    static MeetingQualityUnit decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;
    friend bool operator==(const MeetingQualityUnit&, const MeetingQualityUnit&) = default;
};

// One second reading of a unit's decode window, times in recording seconds.
struct MeetingQualityCandidate {
    SpeechModelID modelID;
    std::vector<TranscriptWord> words;
    std::vector<SpeechLanguage> detectedLanguages;

    static MeetingQualityCandidate decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;
    friend bool operator==(const MeetingQualityCandidate&, const MeetingQualityCandidate&) = default;
};

// The plan of a pass and the model that reads its language candidates.
struct MeetingQualityPreparation {
    std::vector<MeetingQualityUnit> units;
    SpeechModelID secondaryModelID;

    static MeetingQualityPreparation decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;
    friend bool operator==(const MeetingQualityPreparation&, const MeetingQualityPreparation&) = default;
};

// The judgement on one span: from the start of its first primary word to the
// greatest end of its primary words. replacementWords is empty for
// keptPrimary.
struct MeetingQualitySpanDecision {
    double startTime = 0;
    double endTime = 0;
    MeetingQualityAction action = MeetingQualityAction::keptPrimary;
    std::int64_t originalWordCount = 0;
    std::vector<TranscriptWord> replacementWords;

    static MeetingQualitySpanDecision decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;
    friend bool operator==(const MeetingQualitySpanDecision&, const MeetingQualitySpanDecision&) = default;
};

// The review of one unit: one decision per span holding primary words, in span
// order. unstable marks a unit where more than 60 % of the primary words would
// change; processingTime is the seconds spent decoding it.
struct MeetingQualityUnitReview {
    MeetingQualityUnit unit;
    std::vector<MeetingQualitySpanDecision> decisions;
    bool unstable = false;
    double processingTime = 0;

    static MeetingQualityUnitReview decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;
    friend bool operator==(const MeetingQualityUnitReview&, const MeetingQualityUnitReview&) = default;
};

// The outcome counts of one pass.
struct MeetingQualityReport {
    MeetingQualityReviewState state = MeetingQualityReviewState::notRequested;
    MeetingQualitySkipReason skipReason = MeetingQualitySkipReason::none;
    std::int64_t unitCount = 0;
    std::int64_t reviewedUnitCount = 0;
    std::int64_t languageRepairCount = 0;
    std::int64_t deletionRecoveryCount = 0;
    std::int64_t keptSpanCount = 0;
    double processingTime = 0;

    // Whether a review is still to come or under way.
    bool isUnderWay() const noexcept {
        return state == MeetingQualityReviewState::pending || state == MeetingQualityReviewState::running;
    }

    static MeetingQualityReport decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;
    friend bool operator==(const MeetingQualityReport&, const MeetingQualityReport&) = default;
};

}  // namespace vantoril::core

#define VANTORIL_MEETING_QUALITY_DECLARE_HASH(Type)                               \
    template <>                                                                   \
    struct std::hash<vantoril::core::Type> {                                      \
        std::size_t operator()(const vantoril::core::Type& value) const noexcept; \
    };

VANTORIL_MEETING_QUALITY_DECLARE_HASH(MeetingQualityUnit)
VANTORIL_MEETING_QUALITY_DECLARE_HASH(MeetingQualityCandidate)
VANTORIL_MEETING_QUALITY_DECLARE_HASH(MeetingQualityPreparation)
VANTORIL_MEETING_QUALITY_DECLARE_HASH(MeetingQualitySpanDecision)
VANTORIL_MEETING_QUALITY_DECLARE_HASH(MeetingQualityUnitReview)
VANTORIL_MEETING_QUALITY_DECLARE_HASH(MeetingQualityReport)

#undef VANTORIL_MEETING_QUALITY_DECLARE_HASH
