/*
 * Builds, normalises, compares and stores single vocabulary entries. The value constructor trims
 * the term and then filters the heard-as forms against it, and normalized() sends an existing
 * entry through that constructor again. decode fills the members directly instead, so an entry
 * read from JSON reaches the normal form only once normalized() is called on it.
 */
#include "core/vocabulary/vocabulary_entry.h"

#include <unordered_set>

#include "core/vocabulary/transcript_lexical_normalizer.h"
#include "core/vocabulary/vocabulary_key.h"
#include "core/vocabulary/vocabulary_text.h"

namespace vantoril::core {

VocabularyEntry::VocabularyEntry(base::UUID id, std::string_view term, const std::vector<std::string>& heardAs,
                                 VocabularyScope scope, VocabularySource source, base::Date createdAt,
                                 std::int64_t useCount)
    : id(id),
      term(vocabulary_text::trimmed(term)),
      scope(std::move(scope)),
      source(source),
      createdAt(createdAt),
      useCount(useCount < 0 ? 0 : useCount) {
    // Runs in the body because it needs the trimmed member. Without this->, both names would mean
    // the constructor's untrimmed parameters.
    this->heardAs = normalizedHeardAs(heardAs, this->term);
}

VocabularyEntry VocabularyEntry::normalized() const {
    return VocabularyEntry(id, term, heardAs, scope, source, createdAt, useCount);
}

std::string VocabularyEntry::heardAsKey(std::string_view trimmedForm) {
    if (std::optional<std::string> key = TranscriptLexicalNormalizer::phraseKey(trimmedForm)) return std::move(*key);
    // The prefix keeps a form that has no phrase key from matching a phrase key that happens to be
    // the same text.
    return std::string(1, VocabularyKey::compoundSeparator) + std::string(trimmedForm);
}

std::vector<std::string> VocabularyEntry::normalizedHeardAs(const std::vector<std::string>& forms,
                                                            std::string_view trimmedTerm) {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    for (const std::string& form : forms) {
        std::string trimmedForm = vocabulary_text::trimmed(form);
        // Both tests look at the trimmed form. For the term "Kubernetes", the forms " cooper
        // netties ", "" and "Kubernetes" leave just "cooper netties".
        if (trimmedForm.empty() || vocabulary_text::sameText(trimmedForm, trimmedTerm)) continue;
        // insert reports false for a key already seen, so the first spelling of a form is the one
        // that stays.
        if (!seen.insert(heardAsKey(trimmedForm)).second) continue;
        result.push_back(std::move(trimmedForm));
    }
    return result;
}

VocabularyEntry VocabularyEntry::decode(const base::json::ObjectReader& reader) {
    VocabularyEntry entry;
    entry.id = reader.required<base::UUID>("id");
    entry.term = reader.required<std::string>("term");
    entry.heardAs = reader.required<std::vector<std::string>>("heardAs");
    entry.scope = reader.required<VocabularyScope>("scope");
    entry.source = reader.required<VocabularySource>("source");
    entry.createdAt = reader.required<base::Date>("createdAt");
    entry.useCount = reader.required<std::int64_t>("useCount");
    return entry;
}

void VocabularyEntry::encode(base::json::ObjectWriter& writer) const {
    writer.encode("id", id);
    writer.encode("term", term);
    writer.encode("heardAs", heardAs);
    writer.encode("scope", scope);
    writer.encode("source", source);
    writer.encode("createdAt", createdAt);
    writer.encode("useCount", useCount);
}

bool operator==(const VocabularyEntry& a, const VocabularyEntry& b) {
    return a.id == b.id && vocabulary_text::sameText(a.term, b.term) &&
           vocabulary_text::sameTexts(a.heardAs, b.heardAs) && a.scope == b.scope && a.source == b.source &&
           a.createdAt == b.createdAt && a.useCount == b.useCount;
}

}  // namespace vantoril::core
