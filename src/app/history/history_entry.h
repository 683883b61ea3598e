#pragma once
// One record of the history: a dictation, a file transcription, a retried
// transcription or a recovered recording. A plain value; a changed entry is
// a new value.
//
// Stored form: keys equal to the field names. Always written: id, createdAt,
// text, rawText, modelID, mode, languages, detectedLanguages, audioDuration,
// processingTime, segments, words (lists even when empty). The six optional
// fields are written only when present. detectedLanguages, segments and
// words read as empty when missing or null; optionals read null as absent.
// Unknown keys are ignored.
#include <optional>
#include <string>
#include <vector>

#include "app/history/meeting_quality_report.h"
#include "base/json/json.h"
#include "base/value/date.h"
#include "base/value/uuid.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcript_segment.h"
#include "core/models/transcription_mode.h"
#include "core/models/transcription_result.h"

namespace vantoril::app {

struct HistoryEntry {
    base::UUID id;
    base::Date createdAt;
    std::string text;
    std::string rawText;
    std::optional<std::string> originalRawText;
    core::SpeechModelID modelID;
    core::TranscriptionMode mode = core::TranscriptionMode::dictation;
    std::vector<core::SpeechLanguage> languages;
    std::vector<core::SpeechLanguage> detectedLanguages;
    std::optional<std::string> applicationName;
    std::optional<std::string> bundleIdentifier;
    double audioDuration = 0;   // seconds
    double processingTime = 0;  // seconds
    std::optional<std::string> recordingPath;
    std::vector<core::TranscriptSegment> segments;
    std::vector<core::TranscriptWord> words;
    std::optional<double> modelConfidence;
    std::optional<MeetingQualityReport> meetingQualityReport;

    // Text, raw text, model, detected languages, segments, words and metrics
    // from `result`; everything else stays.
    void takeTranscript(const core::TranscriptionResult& result);

    // The same dictation with the reviewed transcript: identity, time, mode,
    // requested languages, application and recording kept; text, raw text,
    // model, detected languages, segments, words and metrics from `result`.
    HistoryEntry applyingMeetingReview(const core::TranscriptionResult& result, const MeetingQualityReport& report,
                                       std::string originalRawText) const;

    // A duration or processing time that is not finite cannot be stored in
    // JSON; it is written as 0 so one bad value never stops the history
    // from being saved.
    static HistoryEntry decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

}  // namespace vantoril::app

// Hashes every field in order, so equal entries hash alike.
template <>
struct std::hash<vantoril::app::HistoryEntry> {
    std::size_t operator()(const vantoril::app::HistoryEntry& entry) const noexcept;
};
