/*
 * Converts history entries to and from JSON, takes over transcription results and hashes entries.
 * encode and decode are a pair sharing the same keys, so a key or its form has to change in both.
 * A result enters through takeTranscript, which overwrites an entry in place;
 * applyingMeetingReview runs it on a copy and then sets the review's own fields.
 */
#include "app/history/history_entry.h"

#include <cmath>

#include "core/models/hash_combine.h"
#include "core/models/record_hashing.h"

namespace vantoril::app {
namespace {

// An absent value becomes an empty vector, so after decoding an absent list can't be told from a
// stored empty one.
template <class T>
std::vector<T> listOrEmpty(const base::json::ObjectReader& reader, std::string_view key) {
    return reader.optional<std::vector<T>>(key).value_or(std::vector<T>{});
}

// NaN and both infinities give 0; finite values pass unchanged, even negative ones: -2.5 stays
// -2.5.
double finiteOrZero(double value) { return std::isfinite(value) ? value : 0; }

}  // namespace

// Leaves originalRawText and meetingQualityReport alone: an entry that has a report keeps it
// beside the new text unless the caller replaces it, as applyingMeetingReview does.
void HistoryEntry::takeTranscript(const core::TranscriptionResult& result) {
    text = result.text;
    rawText = result.rawText;
    modelID = result.modelID;
    detectedLanguages = result.detectedLanguages;
    segments = result.segments;
    words = result.words;
    audioDuration = result.metrics.audioDuration;
    processingTime = result.metrics.processingTime;
    modelConfidence = result.metrics.modelConfidence;
}

HistoryEntry HistoryEntry::applyingMeetingReview(const core::TranscriptionResult& result,
                                                 const MeetingQualityReport& report,
                                                 std::string originalRawText) const {
    HistoryEntry reviewed = *this;
    // Overwrites the copy's rawText, so beside the new raw text the reviewed entry holds only what
    // the caller passed as originalRawText.
    reviewed.takeTranscript(result);
    reviewed.originalRawText = std::move(originalRawText);
    reviewed.meetingQualityReport = report;
    return reviewed;
}

HistoryEntry HistoryEntry::decode(const base::json::ObjectReader& reader) {
    HistoryEntry entry;
    entry.id = reader.required<base::UUID>("id");
    entry.createdAt = reader.required<base::Date>("createdAt");
    entry.text = reader.required<std::string>("text");
    entry.rawText = reader.required<std::string>("rawText");
    entry.originalRawText = reader.optional<std::string>("originalRawText");
    // Stored as a bare string: encode writes rawValue and the id is rebuilt from it here.
    entry.modelID = core::SpeechModelID(reader.required<std::string>("modelID"));
    entry.mode = reader.required<core::TranscriptionMode>("mode");
    entry.languages = reader.required<std::vector<core::SpeechLanguage>>("languages");
    entry.detectedLanguages = listOrEmpty<core::SpeechLanguage>(reader, "detectedLanguages");
    entry.applicationName = reader.optional<std::string>("applicationName");
    entry.bundleIdentifier = reader.optional<std::string>("bundleIdentifier");
    entry.audioDuration = reader.required<double>("audioDuration");
    entry.processingTime = reader.required<double>("processingTime");
    entry.recordingPath = reader.optional<std::string>("recordingPath");
    entry.segments = listOrEmpty<core::TranscriptSegment>(reader, "segments");
    entry.words = listOrEmpty<core::TranscriptWord>(reader, "words");
    entry.modelConfidence = reader.optional<double>("modelConfidence");
    entry.meetingQualityReport = reader.optional<MeetingQualityReport>("meetingQualityReport");
    return entry;
}

void HistoryEntry::encode(base::json::ObjectWriter& writer) const {
    writer.encode("id", id);
    writer.encode("createdAt", createdAt);
    writer.encode("text", text);
    writer.encode("rawText", rawText);
    writer.encode("originalRawText", originalRawText);
    writer.encode("modelID", modelID.rawValue);
    writer.encode("mode", mode);
    writer.encode("languages", languages);
    writer.encode("detectedLanguages", detectedLanguages);
    writer.encode("applicationName", applicationName);
    writer.encode("bundleIdentifier", bundleIdentifier);
    writer.encode("audioDuration", finiteOrZero(audioDuration));
    writer.encode("processingTime", finiteOrZero(processingTime));
    writer.encode("recordingPath", recordingPath);
    writer.encode("segments", segments);
    writer.encode("words", words);
    // Left out when not finite, unlike the two times above: a 0 would read back as a real
    // confidence of zero, a missing key as absent.
    if (modelConfidence && std::isfinite(*modelConfidence)) writer.encode("modelConfidence", *modelConfidence);
    writer.encode("meetingQualityReport", meetingQualityReport);
}

}  // namespace vantoril::app

// Keep in step with the defaulted operator==: a compared field left out here only causes more
// collisions, but hashing something not compared could give equal entries different hashes.
std::size_t std::hash<vantoril::app::HistoryEntry>::operator()(const vantoril::app::HistoryEntry& e) const noexcept {
    return vantoril::core::Hasher()
        .add(e.id)
        .add(e.createdAt.time_since_epoch().count())
        .add(e.text)
        .add(e.rawText)
        .add(e.originalRawText)
        .add(e.modelID)
        .add(e.mode)
        .add(e.languages)
        .add(e.detectedLanguages)
        .add(e.applicationName)
        .add(e.bundleIdentifier)
        .add(e.audioDuration)
        .add(e.processingTime)
        .add(e.recordingPath)
        .add(e.segments)
        .add(e.words)
        .add(e.modelConfidence)
        .add(e.meetingQualityReport)
        .value();
}
