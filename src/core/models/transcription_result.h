#pragma once
// What every engine call returns: the delivered and raw text, the model, the
// reported languages, timed segments and words, and the call's metrics.

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcript_segment.h"
#include "core/models/transcription_metrics.h"

namespace vantoril::core {

struct TranscriptionResult {
    // The transcript at this stage; later steps return a new result with a
    // new text and the old rawText.
    std::string text;
    // The recogniser's own transcript before any change.
    std::string rawText;
    SpeechModelID modelID;
    std::vector<SpeechLanguage> detectedLanguages;
    std::vector<TranscriptSegment> segments;
    std::vector<TranscriptWord> words;
    TranscriptionMetrics metrics;

    TranscriptionResult() = default;
    // An absent rawText stores a copy of text; an empty one is kept as is.
    TranscriptionResult(std::string text, std::optional<std::string> rawText, SpeechModelID modelID,
                        std::vector<SpeechLanguage> detectedLanguages, std::vector<TranscriptSegment> segments,
                        std::vector<TranscriptWord> words, TranscriptionMetrics metrics)
        : text(std::move(text)),
          rawText(rawText ? std::move(*rawText) : this->text),
          modelID(std::move(modelID)),
          detectedLanguages(std::move(detectedLanguages)),
          segments(std::move(segments)),
          words(std::move(words)),
          metrics(std::move(metrics)) {}

    // JSON object whose keys are the field names.
    static TranscriptionResult decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};

}  // namespace vantoril::core
