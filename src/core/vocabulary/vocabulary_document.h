#pragma once
// The whole vocabulary as one JSON document: entries, pending suggestions and
// the keys of dismissed suggestions. The store keeps it as "vocabulary.json";
// the vocabulary page exports and imports it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "core/vocabulary/vocabulary_entry.h"
#include "core/vocabulary/vocabulary_suggestion.h"

namespace vantoril::core {

struct VocabularyDocument {
    static constexpr int currentSchemaVersion = 1;
    // Documents above this size are refused before parsing. A full vocabulary
    // with long texts stays far below it; suggestions are few.
    static constexpr std::size_t maximumDocumentBytes = 8 * 1024 * 1024;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::vector<VocabularyEntry> entries;
    std::vector<VocabularySuggestion> suggestions;
    std::vector<std::string> dismissedSuggestionKeys;

    static VocabularyDocument empty() { return {}; }

    // Missing or null keys read as version 1 and empty lists; any version is
    // kept as read; a present key of the wrong type or an unreadable entry or
    // suggestion fails the whole document.
    static VocabularyDocument decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    // The stored and exported text: indented, keys sorted, dates as ISO 8601
    // UTC with whole seconds.
    std::string jsonText() const;
    // Reads that text (dates in the same form). Throws base::json::DecodingError,
    // or VocabularyDocumentTooLarge above maximumDocumentBytes.
    static VocabularyDocument fromJSON(std::string_view text);
    // The same from an already parsed document.
    static VocabularyDocument fromValue(const base::json::Value& value);

    friend bool operator==(const VocabularyDocument&, const VocabularyDocument&) = default;
};

class VocabularyDocumentTooLarge : public base::Error {
public:
    VocabularyDocumentTooLarge();
};

}  // namespace vantoril::core
