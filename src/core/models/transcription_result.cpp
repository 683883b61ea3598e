/*
 * Reads and writes a complete engine result as JSON. Decoding goes through the constructor that
 * takes all the fields, so its rule for an absent rawText also holds for stored records. Text,
 * modelID and metrics are required, while a missing list becomes an empty one.
 */
#include "core/models/transcription_result.h"

namespace vantoril::core {

TranscriptionResult TranscriptionResult::decode(const base::json::ObjectReader& reader) {
    std::string text = reader.required<std::string>("text");
    std::optional<std::string> rawText = reader.optional<std::string>("rawText");
    SpeechModelID modelID = reader.required<SpeechModelID>("modelID");
    auto languages = reader.optional<std::vector<SpeechLanguage>>("detectedLanguages");
    auto segments = reader.optional<std::vector<TranscriptSegment>>("segments");
    auto words = reader.optional<std::vector<TranscriptWord>>("words");
    auto metrics = reader.required<TranscriptionMetrics>("metrics");
    // A record with text "hi" and no rawText ends up with rawText "hi", whereas a stored empty
    // rawText stays empty.
    return TranscriptionResult(std::move(text), std::move(rawText), std::move(modelID),
                               languages.value_or(std::vector<SpeechLanguage>{}),
                               segments.value_or(std::vector<TranscriptSegment>{}),
                               words.value_or(std::vector<TranscriptWord>{}), std::move(metrics));
}

void TranscriptionResult::encode(base::json::ObjectWriter& writer) const {
    writer.encode("text", text);
    // rawText is a plain string by now, so it is written even where it was filled in from text.
    writer.encode("rawText", rawText);
    writer.encode("modelID", modelID);
    writer.encode("detectedLanguages", detectedLanguages);
    writer.encode("segments", segments);
    writer.encode("words", words);
    writer.encode("metrics", metrics);
}

}  // namespace vantoril::core
