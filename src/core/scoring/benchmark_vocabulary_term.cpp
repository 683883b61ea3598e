/*
 * Cleans a vocabulary term and its heard-as forms on construction, and checks them more strictly
 * when reading JSON. Both paths share the trimming helper and the heard-as test, but the
 * constructor filters silently while decode reports a bad form before it builds the object.
 */
#include "core/scoring/benchmark_vocabulary_term.h"

#include "base/text/character_set.h"
#include "core/scoring/transcript_scorer.h"
#include "core/vocabulary/transcript_lexical_normalizer.h"

namespace vantoril::core {

namespace {

std::vector<std::string> trimmedNonEmpty(const std::vector<std::string>& forms) {
    std::vector<std::string> trimmed;
    for (const auto& form : forms) {
        std::string text = base::text::trimmed(form);
        if (!text.empty()) trimmed.push_back(std::move(text));
    }
    return trimmed;
}

}  // namespace

// The parameter hides the member of the same name, so the initialiser trims the argument.
BenchmarkVocabularyTerm::BenchmarkVocabularyTerm(std::string_view term, const std::vector<std::string>& forms)
    : term(base::text::trimmed(term)) {
    // The returned temporary lives for the whole loop, so its strings can be moved out once
    // tested.
    for (auto& form : trimmedNonEmpty(forms))
        if (isSupportedHeardAs(form)) heardAs.push_back(std::move(form));
}

bool BenchmarkVocabularyTerm::isSupportedHeardAs(std::string_view text) {
    return TranscriptLexicalNormalizer::phraseKey(text).has_value();
}

bool BenchmarkVocabularyTerm::isScorableTerm(std::string_view text) {
    return !TranscriptScorer::normalize(text).empty();
}

BenchmarkVocabularyTerm BenchmarkVocabularyTerm::decode(const base::json::ObjectReader& r) {
    const auto term = r.required<std::string>("term");
    if (!isScorableTerm(term)) r.dataCorrupted("term", "term has no scorable tokens");
    // Blank forms are dropped before the check, so they are not an error; only what remains must
    // be words.
    const auto forms =
        trimmedNonEmpty(r.optional<std::vector<std::string>>("heardAs").value_or(std::vector<std::string>{}));
    for (const auto& form : forms)
        if (!isSupportedHeardAs(form)) r.dataCorrupted("heardAs", "heard-as forms must be words separated by spaces");
    return BenchmarkVocabularyTerm(term, forms);
}

void BenchmarkVocabularyTerm::encode(base::json::ObjectWriter& w) const {
    w.encode("term", term);
    w.encode("heardAs", heardAs);
}

}  // namespace vantoril::core
