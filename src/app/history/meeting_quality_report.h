#pragma once
// The outcome of a meeting's second-opinion review, as a history entry keeps
// it. Stored with keys equal to the field names, all eight always written
// and required; the two enumerations as their raw names.
#include <array>
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "core/models/meeting_quality_state.h"

namespace vantoril::app {

using core::MeetingQualityReviewState;
using core::MeetingQualitySkipReason;

struct MeetingQualityReport {
    MeetingQualityReviewState state = MeetingQualityReviewState::notRequested;
    MeetingQualitySkipReason skipReason = MeetingQualitySkipReason::none;
    std::uint64_t unitCount = 0;
    std::uint64_t reviewedUnitCount = 0;
    std::uint64_t languageRepairCount = 0;
    std::uint64_t deletionRecoveryCount = 0;
    std::uint64_t keptSpanCount = 0;
    double processingTime = 0;

    // Whether a review is still to come or under way.
    bool isUnderWay() const noexcept {
        return state == MeetingQualityReviewState::pending || state == MeetingQualityReviewState::running;
    }

    static MeetingQualityReport decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const MeetingQualityReport&, const MeetingQualityReport&) = default;
};

}  // namespace vantoril::app
