/*
 * Turns per-term occurrence counts into whole-score totals and the two ratios drawn from them, and
 * carries both types to and from JSON. The public constructors apply the rules: a term clamps its
 * counts, and a score tallies the flags its terms compute from those counts. Decoding goes around
 * both, filling the fields of a default-built object directly. The ratios read the stored totals
 * and do not look at the terms again.
 */
#include "core/scoring/vocabulary_score.h"

#include <algorithm>
#include <utility>

namespace vantoril::core {

VocabularyTermScore::VocabularyTermScore(std::string term, std::int64_t referenceOccurrences,
                                         std::int64_t hypothesisOccurrences, std::int64_t heardAsOccurrences)
    : term_(std::move(term)),
      referenceOccurrences_(std::max<std::int64_t>(referenceOccurrences, 0)),
      hypothesisOccurrences_(std::max<std::int64_t>(hypothesisOccurrences, 0)),
      heardAsOccurrences_(std::max<std::int64_t>(heardAsOccurrences, 0)) {}

VocabularyTermScore VocabularyTermScore::decode(const base::json::ObjectReader& r) {
    VocabularyTermScore score;
    score.term_ = r.required<std::string>("term");
    score.referenceOccurrences_ = r.required<std::int64_t>("referenceOccurrences");
    score.hypothesisOccurrences_ = r.required<std::int64_t>("hypothesisOccurrences");
    score.heardAsOccurrences_ = r.required<std::int64_t>("heardAsOccurrences");
    return score;
}

void VocabularyTermScore::encode(base::json::ObjectWriter& w) const {
    w.encode("term", term_);
    w.encode("referenceOccurrences", referenceOccurrences_);
    w.encode("hypothesisOccurrences", hypothesisOccurrences_);
    w.encode("heardAsOccurrences", heardAsOccurrences_);
}

// The loop reads terms_, since the parameter has already been moved from. A term adds at most one
// to a total, however often it occurs: reference counts 2, 0, 1 with hypothesis counts 1, 3, 0
// give 2 expected, 1 recovered and 1 false fire, so recall and precision are both 0.5.
VocabularyScore::VocabularyScore(std::vector<VocabularyTermScore> terms) : terms_(std::move(terms)) {
    for (const auto& term : terms_) {
        expectedTermCount_ += term.isExpected() ? 1 : 0;
        recoveredTermCount_ += term.isRecovered() ? 1 : 0;
        falseFireCount_ += term.isFalseFire() ? 1 : 0;
    }
}

std::optional<double> VocabularyScore::recall() const noexcept {
    // Decoded totals may be negative, so the guard covers more than a division by zero.
    if (expectedTermCount_ <= 0) return std::nullopt;
    return static_cast<double>(recoveredTermCount_) / static_cast<double>(expectedTermCount_);
}

std::optional<double> VocabularyScore::precision() const noexcept {
    const std::int64_t fired = recoveredTermCount_ + falseFireCount_;
    if (fired <= 0) return std::nullopt;
    return static_cast<double>(recoveredTermCount_) / static_cast<double>(fired);
}

VocabularyScore VocabularyScore::decode(const base::json::ObjectReader& r) {
    VocabularyScore score;
    score.terms_ = r.required<std::vector<VocabularyTermScore>>("terms");
    score.expectedTermCount_ = r.required<std::int64_t>("expectedTermCount");
    score.recoveredTermCount_ = r.required<std::int64_t>("recoveredTermCount");
    score.falseFireCount_ = r.required<std::int64_t>("falseFireCount");
    return score;
}

void VocabularyScore::encode(base::json::ObjectWriter& w) const {
    w.encode("terms", terms_);
    w.encode("expectedTermCount", expectedTermCount_);
    w.encode("recoveredTermCount", recoveredTermCount_);
    w.encode("falseFireCount", falseFireCount_);
}

}  // namespace vantoril::core
