#pragma once
// A timed stretch of transcript text, and a timed word. A segment's identity
// is its id: steps that only rewrite text keep it.

#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/value/uuid.h"
#include "core/models/speech_model_id.h"

namespace vantoril::core {

struct TranscriptSegment {
    base::UUID id;
    std::string text;
    std::optional<double> startTime;
    std::optional<double> endTime;
    std::optional<std::string> speaker;
    // Set when segments were rebuilt from several models' words; absent when
    // the result's modelID covers the segment.
    std::optional<SpeechModelID> sourceModelID;

    // JSON object whose keys are the field names.
    static TranscriptSegment decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

struct TranscriptWord {
    std::string text;
    double startTime = 0;
    double endTime = 0;
    std::optional<double> confidence;
    SpeechModelID sourceModelID;

    // JSON object whose keys are the field names.
    static TranscriptWord decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const TranscriptWord&, const TranscriptWord&) = default;
};

}  // namespace vantoril::core
