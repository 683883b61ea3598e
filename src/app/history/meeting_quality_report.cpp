/*
 * Converts a meeting's review record to and from a JSON object, using the same eight keys in both
 * directions, so a key renamed on one side must be renamed on the other.
 */
#include "app/history/meeting_quality_report.h"

namespace vantoril::app {

// Builds the report from defaults and overwrites each field through a required read; no key gets a
// fallback here.
MeetingQualityReport MeetingQualityReport::decode(const base::json::ObjectReader& reader) {
    MeetingQualityReport report;
    report.state = reader.required<MeetingQualityReviewState>("state");
    report.skipReason = reader.required<MeetingQualitySkipReason>("skipReason");
    report.unitCount = reader.required<std::uint64_t>("unitCount");
    report.reviewedUnitCount = reader.required<std::uint64_t>("reviewedUnitCount");
    report.languageRepairCount = reader.required<std::uint64_t>("languageRepairCount");
    report.deletionRecoveryCount = reader.required<std::uint64_t>("deletionRecoveryCount");
    report.keptSpanCount = reader.required<std::uint64_t>("keptSpanCount");
    report.processingTime = reader.required<double>("processingTime");
    return report;
}

// Writes all fields unconditionally, even a zero count or the skip reason, because decode asks for
// each key as required.
void MeetingQualityReport::encode(base::json::ObjectWriter& writer) const {
    writer.encode("state", state);
    writer.encode("skipReason", skipReason);
    writer.encode("unitCount", unitCount);
    writer.encode("reviewedUnitCount", reviewedUnitCount);
    writer.encode("languageRepairCount", languageRepairCount);
    writer.encode("deletionRecoveryCount", deletionRecoveryCount);
    writer.encode("keptSpanCount", keptSpanCount);
    writer.encode("processingTime", processingTime);
}

}  // namespace vantoril::app
