/*
 * Prepares the inputs of vocabulary rescoring: a canonical term list that can serve as a cache
 * key, the context thresholds and the rescorer configuration. canonicalVocabulary filters and
 * orders the terms, with compareAliases breaking ties between equal texts. The two configuration
 * builders return fresh values and keep no state.
 */
#include "local_engine/companion/vocabulary_rescoring_pass.h"

#include <algorithm>
#include <compare>

#include "base/text/normalization.h"

namespace vantoril::local {

float VocabularyRescoringPass::rescoringMinSimilarity() const {
    return std::max(sizeConfig.minSimilarity, context.minSimilarity);
}

namespace {

// The first differing alias decides; if one list is a prefix of the other, the shorter sorts
// first, so {"a"} comes before {"a", "b"}.
std::strong_ordering compareAliases(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        if (const auto order = base::text::canonicalCompare(a[i], b[i]); order != 0) return order;
    return a.size() <=> b.size();
}

}  // namespace

std::vector<core::VocabularyBiasTerm> canonicalVocabulary(const std::vector<core::VocabularyBiasTerm>& terms) {
    std::vector<core::VocabularyBiasTerm> kept;
    for (const auto& term : terms) {
        if (term.text.empty()) continue;
        // Compares each term with those already kept, so the first of several equal terms stays
        // and the cost grows with the square of the list length.
        if (std::find(kept.begin(), kept.end(), term) == kept.end()) kept.push_back(term);
    }
    // Terms that tie on text and aliases keep their input order, as the sort is stable.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        if (const auto order = base::text::canonicalCompare(a.text, b.text); order != 0) return order < 0;
        return compareAliases(a.aliases, b.aliases) < 0;
    });
    return kept;
}

ossavin::CustomVocabularyContext rescoringContext(std::vector<ossavin::CustomVocabularyTerm> terms) {
    ossavin::CustomVocabularyContext context;
    context.terms = std::move(terms);
    context.alpha = 0.5f;
    context.minCtcScore = -12.0f;
    context.minSimilarity = 0.52f;
    context.minCombinedConfidence = 0.54f;
    context.minTermLength = 3;
    return context;
}

ossavin::RescorerConfig parakeetVocabularyRescorerConfig(const base::fs::Environment& environment) {
    using Constants = ossavin::ContextBiasingConstants;
    ossavin::RescorerConfig config;
    config.useAdaptiveThresholds = true;
    config.referenceTokenCount = 3;
    config.shortTermCbwTaperPivot = Constants::defaultShortTermCbwTaperPivot(environment);
    config.shortTermCbwTaperExponent = Constants::defaultShortTermCbwTaperExponent(environment);
    config.spotterRescueMinSimilarity = Constants::defaultSpotterRescueMinSimilarity(environment);
    config.spotterRescueMultiWordMinSimilarity = Constants::defaultSpotterRescueMultiWordMinSimilarity(environment);
    // The two rescue similarities above are filled in from the environment even though rescue
    // itself is off.
    config.spotterRescueEnabled = false;
    return config;
}

}  // namespace vantoril::local
