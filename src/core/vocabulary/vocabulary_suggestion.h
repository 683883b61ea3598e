#pragma once
// A candidate vocabulary entry learned from a correction the user made after
// a dictation, kept until the user accepts or dismisses it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/value/date.h"
#include "base/value/uuid.h"

namespace vantoril::core {

struct VocabularySuggestion {
    base::UUID id;
    std::string heardAs;
    std::string term;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> applicationName;
    std::int64_t count = 1;
    base::Date firstSeen;
    base::Date lastSeen;
    std::string key;

    VocabularySuggestion() = default;
    // Trims both texts, stores a count below 1 as 1, takes firstSeen for a
    // missing lastSeen and computes the key.
    VocabularySuggestion(base::UUID id, std::string_view heardAs, std::string_view term,
                         std::optional<std::string> bundleIdentifier, std::optional<std::string> applicationName,
                         std::int64_t count, base::Date firstSeen, std::optional<base::Date> lastSeen = std::nullopt);

    // The suggestion key: the term key of heardAs, U+001E, the term key of term: "open ai" to
    // "OpenAI" and "Open AI" to "openai" share one key.
    static std::string keyFor(std::string_view heardAs, std::string_view term);

    // The application keys are written only when present; all others are
    // required. Reading keeps the stored key instead of computing it again.
    static VocabularySuggestion decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const VocabularySuggestion& a, const VocabularySuggestion& b);
};

}  // namespace vantoril::core
