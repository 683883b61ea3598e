/*
 * Builds vocabulary terms and converts them and the whole vocabulary document to and from JSON.
 * Decoding a term runs through its constructor, so a term read from JSON gets the same clamping
 * and derived lower-case text as one built in code.
 */
#include "ossavin/custom_vocabulary/custom_vocabulary_term.h"

#include <cmath>

#include "base/text/case_folding.h"

namespace ossavin {

namespace {

std::optional<float> clampedSimilarity(std::optional<float> value) {
    if (!value) return std::nullopt;
    // NaN needs its own test because every ordered comparison with it is false, so it would pass
    // both range checks. -0.2 becomes 0, 1.5 becomes 1 and 0.6 stays.
    if (std::isnan(*value) || *value < 0.0f) return 0.0f;
    if (*value > 1.0f) return 1.0f;
    return *value;
}

}  // namespace

// The lower-casing reads this->text because the parameter of that name has already been moved
// from. It also depends on text being declared before textLowercased, as members are initialised
// in declaration order.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      minSimilarity(clampedSimilarity(minSimilarity)),
      textLowercased(base::text::lowercased(this->text)) {}

CustomVocabularyTerm CustomVocabularyTerm::decode(const base::json::ObjectReader& r) {
    return CustomVocabularyTerm(r.required<std::string>("text"), r.optional<float>("weight"),
                                r.optional<std::vector<std::string>>("aliases"),
                                r.optional<std::vector<int>>("tokenIds"), r.optional<std::vector<int>>("ctcTokenIds"),
                                r.optional<float>("minSimilarity"));
}

// textLowercased is left out because decode derives it again from text.
void CustomVocabularyTerm::encode(base::json::ObjectWriter& w) const {
    w.encode("text", text);
    w.encode("weight", weight);
    w.encode("aliases", aliases);
    w.encode("tokenIds", tokenIds);
    w.encode("ctcTokenIds", ctcTokenIds);
    w.encode("minSimilarity", minSimilarity);
}

CustomVocabularyConfig CustomVocabularyConfig::decode(const base::json::ObjectReader& r) {
    // The document's own settings are stored as read; the clamping applies only to the
    // minSimilarity of individual terms.
    CustomVocabularyConfig config;
    config.alpha = r.optional<float>("alpha");
    config.terms = r.required<std::vector<CustomVocabularyTerm>>("terms");
    config.minCtcScore = r.optional<float>("minCtcScore");
    config.minSimilarity = r.optional<float>("minSimilarity");
    config.minCombinedConfidence = r.optional<float>("minCombinedConfidence");
    config.minTermLength = r.optional<int>("minTermLength");
    return config;
}

// The keys must stay the same as those decode reads, or a written document would not load back
// with its values.
void CustomVocabularyConfig::encode(base::json::ObjectWriter& w) const {
    w.encode("alpha", alpha);
    w.encode("terms", terms);
    w.encode("minCtcScore", minCtcScore);
    w.encode("minSimilarity", minSimilarity);
    w.encode("minCombinedConfidence", minCombinedConfidence);
    w.encode("minTermLength", minTermLength);
}

}  // namespace ossavin
