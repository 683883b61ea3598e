#pragma once
// The outcome of a meeting's second-opinion review, as a history entry keeps
// it: the record belongs to the second-opinion passes, which write it.

#include "core/second_opinion/meeting_quality_records.h"

namespace vantoril::app {

using core::MeetingQualityReport;
using core::MeetingQualityReviewState;
using core::MeetingQualitySkipReason;

}  // namespace vantoril::app
