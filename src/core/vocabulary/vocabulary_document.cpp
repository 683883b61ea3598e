/*
 * Moves a vocabulary between memory and JSON text. Reading goes from fromJSON, which limits and
 * parses the text, through fromValue to decode; writing goes from jsonText to encode. decode and
 * encode name the same four keys, and both directions choose ISO 8601 dates, so a change to a key
 * or to the date form has to be made on both sides.
 */
#include "core/vocabulary/vocabulary_document.h"

namespace vantoril::core {

VocabularyDocument VocabularyDocument::decode(const base::json::ObjectReader& reader) {
    VocabularyDocument document;
    document.schemaVersion = reader.optional<std::int64_t>("schemaVersion").value_or(currentSchemaVersion);
    document.entries =
        reader.optional<std::vector<VocabularyEntry>>("entries").value_or(std::vector<VocabularyEntry>{});
    document.suggestions =
        reader.optional<std::vector<VocabularySuggestion>>("suggestions").value_or(std::vector<VocabularySuggestion>{});
    document.dismissedSuggestionKeys =
        reader.optional<std::vector<std::string>>("dismissedSuggestionKeys").value_or(std::vector<std::string>{});
    return document;
}

void VocabularyDocument::encode(base::json::ObjectWriter& writer) const {
    writer.encode("schemaVersion", schemaVersion);
    writer.encode("entries", entries);
    writer.encode("suggestions", suggestions);
    writer.encode("dismissedSuggestionKeys", dismissedSuggestionKeys);
}

std::string VocabularyDocument::jsonText() const {
    return base::json::encode(
        *this, {.prettyPrinted = true, .sortedKeys = true, .dateEncoding = base::json::DateEncodingStrategy::iso8601});
}

VocabularyDocument VocabularyDocument::fromJSON(std::string_view text) {
    // The limit counts bytes, not characters, and a text of exactly 8 * 1024 * 1024 bytes still
    // passes. Checking here spares the parser an oversized text.
    if (text.size() > maximumDocumentBytes) throw VocabularyDocumentTooLarge();
    return fromValue(base::json::parse(text));
}

// Applies no size limit, since the tree has already been built by the time it gets here.
VocabularyDocument VocabularyDocument::fromValue(const base::json::Value& value) {
    return base::json::decodeFrom<VocabularyDocument>(value,
                                                      {.dateDecoding = base::json::DateDecodingStrategy::iso8601});
}

VocabularyDocumentTooLarge::VocabularyDocumentTooLarge()
    : base::Error("VantorilCore.VocabularyDocumentError", "tooLarge", 1,
                  "The vocabulary file is larger than 8 MB and was not read.") {}

}  // namespace vantoril::core
