/*
 * Builds a suggestion record, derives its key, compares records and converts them to and from
 * JSON. The constructor normalises its arguments and computes the key through keyFor. decode
 * bypasses that path and takes the stored fields as they stand, so nothing is trimmed, clamped or
 * derived on reading.
 */
#include "core/vocabulary/vocabulary_suggestion.h"

#include "core/vocabulary/vocabulary_key.h"
#include "core/vocabulary/vocabulary_text.h"

namespace vantoril::core {

// Members are initialised in the order the struct declares them, so key has to stay declared after
// heardAs and term: it reads the trimmed members through this->, not the untrimmed parameters of
// the same name.
VocabularySuggestion::VocabularySuggestion(base::UUID id, std::string_view heardAs, std::string_view term,
                                           std::optional<std::string> bundleIdentifier,
                                           std::optional<std::string> applicationName, std::int64_t count,
                                           base::Date firstSeen, std::optional<base::Date> lastSeen)
    : id(id),
      heardAs(vocabulary_text::trimmed(heardAs)),
      term(vocabulary_text::trimmed(term)),
      bundleIdentifier(std::move(bundleIdentifier)),
      applicationName(std::move(applicationName)),
      count(count < 1 ? 1 : count),
      firstSeen(firstSeen),
      lastSeen(lastSeen.value_or(firstSeen)),
      key(keyFor(this->heardAs, this->term)) {}

std::string VocabularySuggestion::keyFor(std::string_view heardAs, std::string_view term) {
    // The separator keeps the halves apart: "ab" with "c" would otherwise run together exactly
    // like "a" with "bc".
    return VocabularyKey::term(heardAs) + VocabularyKey::compoundSeparator + VocabularyKey::term(term);
}

VocabularySuggestion VocabularySuggestion::decode(const base::json::ObjectReader& reader) {
    // Starts from the default constructor, so a stored count of 0 is read as 0 and not raised to
    // 1.
    VocabularySuggestion suggestion;
    suggestion.id = reader.required<base::UUID>("id");
    suggestion.heardAs = reader.required<std::string>("heardAs");
    suggestion.term = reader.required<std::string>("term");
    suggestion.bundleIdentifier = reader.optional<std::string>("bundleIdentifier");
    suggestion.applicationName = reader.optional<std::string>("applicationName");
    suggestion.count = reader.required<std::int64_t>("count");
    suggestion.firstSeen = reader.required<base::Date>("firstSeen");
    suggestion.lastSeen = reader.required<base::Date>("lastSeen");
    suggestion.key = reader.required<std::string>("key");
    return suggestion;
}

void VocabularySuggestion::encode(base::json::ObjectWriter& writer) const {
    writer.encode("id", id);
    writer.encode("heardAs", heardAs);
    writer.encode("term", term);
    writer.encode("bundleIdentifier", bundleIdentifier);
    writer.encode("applicationName", applicationName);
    writer.encode("count", count);
    writer.encode("firstSeen", firstSeen);
    writer.encode("lastSeen", lastSeen);
    writer.encode("key", key);
}

bool operator==(const VocabularySuggestion& a, const VocabularySuggestion& b) {
    using vocabulary_text::sameText;
    // Two absent values are equal, and *x and *y are reached only when both are present. An absent
    // value differs from an empty string.
    const auto sameOptional = [](const std::optional<std::string>& x, const std::optional<std::string>& y) {
        return x.has_value() == y.has_value() && (!x || sameText(*x, *y));
    };
    // The key is compared as well, so records with equal texts but different stored keys are
    // unequal.
    return a.id == b.id && sameText(a.heardAs, b.heardAs) && sameText(a.term, b.term) &&
           sameOptional(a.bundleIdentifier, b.bundleIdentifier) && sameOptional(a.applicationName, b.applicationName) &&
           a.count == b.count && a.firstSeen == b.firstSeen && a.lastSeen == b.lastSeen && sameText(a.key, b.key);
}

}  // namespace vantoril::core
