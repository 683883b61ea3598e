/*
 * Converts the meeting review's records to and from JSON objects and hashes them. Each record has
 * a decode that asks the reader for its fields by key and an encode that writes the same keys, so
 * the two change as a pair. Records nest: a preparation holds units, and a unit review holds its
 * unit and its span decisions, so a changed key in an inner record also changes the form of the
 * outer one. The hashes cover the same fields as the defaulted equality operators. No state is
 * shared between calls.
 */
#include "core/second_opinion/meeting_quality_records.h"

#include "core/models/hash_combine.h"
#include "core/models/record_hashing.h"

namespace vantoril::core {

// Designated initialisers have to follow the order in which the struct declares its fields. A
// field added to the struct but not here still compiles and silently keeps its default after
// reading, whatever was stored.
MeetingQualityUnit MeetingQualityUnit::decode(const base::json::ObjectReader& reader) {
    return MeetingQualityUnit{
        .index = reader.required<std::int64_t>("index"),
        .startTime = reader.required<double>("startTime"),
        .endTime = reader.required<double>("endTime"),
        .decodeStartTime = reader.required<double>("decodeStartTime"),
        .decodeEndTime = reader.required<double>("decodeEndTime"),
    };
}

// Both windows are written, although the decode window derives from the unit's times, because it
// also depends on the context length and the audio's end, which the record does not hold.
void MeetingQualityUnit::encode(base::json::ObjectWriter& writer) const {
    writer.encode("index", index);
    writer.encode("startTime", startTime);
    writer.encode("endTime", endTime);
    writer.encode("decodeStartTime", decodeStartTime);
    writer.encode("decodeEndTime", decodeEndTime);
}

// Both lists are required even when they have no elements, so a reading without words is an empty
// list and not an absent key.
MeetingQualityCandidate MeetingQualityCandidate::decode(const base::json::ObjectReader& reader) {
    return MeetingQualityCandidate{
        .modelID = reader.required<SpeechModelID>("modelID"),
        .words = reader.required<std::vector<TranscriptWord>>("words"),
        .detectedLanguages = reader.required<std::vector<SpeechLanguage>>("detectedLanguages"),
    };
}

void MeetingQualityCandidate::encode(base::json::ObjectWriter& writer) const {
    writer.encode("modelID", modelID);
    writer.encode("words", words);
    writer.encode("detectedLanguages", detectedLanguages);
}

// Units are taken in stored order. The planner numbers them by position, so reordering the list
// would part each index from its place.
MeetingQualityPreparation MeetingQualityPreparation::decode(const base::json::ObjectReader& reader) {
    return MeetingQualityPreparation{
        .units = reader.required<std::vector<MeetingQualityUnit>>("units"),
        .secondaryModelID = reader.required<SpeechModelID>("secondaryModelID"),
    };
}

void MeetingQualityPreparation::encode(base::json::ObjectWriter& writer) const {
    writer.encode("units", units);
    writer.encode("secondaryModelID", secondaryModelID);
}

// The rule that keptPrimary comes with no replacement words is set up by the review policy.
// Reading takes the action and the words as two independent values.
MeetingQualitySpanDecision MeetingQualitySpanDecision::decode(const base::json::ObjectReader& reader) {
    return MeetingQualitySpanDecision{
        .startTime = reader.required<double>("startTime"),
        .endTime = reader.required<double>("endTime"),
        .action = reader.required<MeetingQualityAction>("action"),
        .originalWordCount = reader.required<std::int64_t>("originalWordCount"),
        .replacementWords = reader.required<std::vector<TranscriptWord>>("replacementWords"),
    };
}

void MeetingQualitySpanDecision::encode(base::json::ObjectWriter& writer) const {
    writer.encode("startTime", startTime);
    writer.encode("endTime", endTime);
    // The stored spelling belongs to the rawValues table of RawEnum<MeetingQualityAction>, so
    // changing a string there changes the file format.
    writer.encode("action", action);
    writer.encode("originalWordCount", originalWordCount);
    writer.encode("replacementWords", replacementWords);
}

// The unit is stored whole and not just by index, so a saved review still shows which time range
// and decode window it judged, even if a later plan cuts the recording differently.
MeetingQualityUnitReview MeetingQualityUnitReview::decode(const base::json::ObjectReader& reader) {
    return MeetingQualityUnitReview{
        .unit = reader.required<MeetingQualityUnit>("unit"),
        .decisions = reader.required<std::vector<MeetingQualitySpanDecision>>("decisions"),
        .unstable = reader.required<bool>("unstable"),
        .processingTime = reader.required<double>("processingTime"),
    };
}

void MeetingQualityUnitReview::encode(base::json::ObjectWriter& writer) const {
    writer.encode("unit", unit);
    writer.encode("decisions", decisions);
    writer.encode("unstable", unstable);
    writer.encode("processingTime", processingTime);
}

MeetingQualityReport MeetingQualityReport::decode(const base::json::ObjectReader& reader) {
    return MeetingQualityReport{
        .state = reader.required<MeetingQualityReviewState>("state"),
        .skipReason = reader.required<MeetingQualitySkipReason>("skipReason"),
        .unitCount = reader.required<std::int64_t>("unitCount"),
        .reviewedUnitCount = reader.required<std::int64_t>("reviewedUnitCount"),
        .languageRepairCount = reader.required<std::int64_t>("languageRepairCount"),
        .deletionRecoveryCount = reader.required<std::int64_t>("deletionRecoveryCount"),
        .keptSpanCount = reader.required<std::int64_t>("keptSpanCount"),
        .processingTime = reader.required<double>("processingTime"),
    };
}

void MeetingQualityReport::encode(base::json::ObjectWriter& writer) const {
    writer.encode("state", state);
    // Written even when the value is none, because decode requires the key. Leaving it out for
    // completed passes would make their reports unreadable.
    writer.encode("skipReason", skipReason);
    writer.encode("unitCount", unitCount);
    writer.encode("reviewedUnitCount", reviewedUnitCount);
    writer.encode("languageRepairCount", languageRepairCount);
    writer.encode("deletionRecoveryCount", deletionRecoveryCount);
    writer.encode("keptSpanCount", keptSpanCount);
    writer.encode("processingTime", processingTime);
}

}  // namespace vantoril::core

using vantoril::core::Hasher;

// Members of an explicit specialisation are defined without a template<> prefix; the
// specialisation itself is declared in the header. Equal values must hash equally, so a hash may
// only use what operator== compares.
std::size_t std::hash<vantoril::core::MeetingQualityUnit>::operator()(
    const vantoril::core::MeetingQualityUnit& v) const noexcept {
    return Hasher().add(v.index).add(v.startTime).add(v.endTime).add(v.decodeStartTime).add(v.decodeEndTime).value();
}

std::size_t std::hash<vantoril::core::MeetingQualityCandidate>::operator()(
    const vantoril::core::MeetingQualityCandidate& v) const noexcept {
    return Hasher().add(v.modelID).add(v.words).add(v.detectedLanguages).value();
}

std::size_t std::hash<vantoril::core::MeetingQualityPreparation>::operator()(
    const vantoril::core::MeetingQualityPreparation& v) const noexcept {
    return Hasher().add(v.units).add(v.secondaryModelID).value();
}

std::size_t std::hash<vantoril::core::MeetingQualitySpanDecision>::operator()(
    const vantoril::core::MeetingQualitySpanDecision& v) const noexcept {
    return Hasher()
        .add(v.startTime)
        .add(v.endTime)
        .add(v.action)
        .add(v.originalWordCount)
        .add(v.replacementWords)
        .value();
}

std::size_t std::hash<vantoril::core::MeetingQualityUnitReview>::operator()(
    const vantoril::core::MeetingQualityUnitReview& v) const noexcept {
    // The processing time counts here as it does in equality, so two reviews with identical
    // decisions but different decoding times are different values.
    return Hasher().add(v.unit).add(v.decisions).add(v.unstable).add(v.processingTime).value();
}

std::size_t std::hash<vantoril::core::MeetingQualityReport>::operator()(
    const vantoril::core::MeetingQualityReport& v) const noexcept {
    // isUnderWay is left out because it derives from the state, which is already included.
    return Hasher()
        .add(v.state)
        .add(v.skipReason)
        .add(v.unitCount)
        .add(v.reviewedUnitCount)
        .add(v.languageRepairCount)
        .add(v.deletionRecoveryCount)
        .add(v.keptSpanCount)
        .add(v.processingTime)
        .value();
}
