#pragma once
// One custom vocabulary term and the serialisable vocabulary document.

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace ossavin {

struct CustomVocabularyTerm {
    std::string text;
    std::optional<float> weight;
    std::optional<std::vector<std::string>> aliases;
    // Ids in the main recogniser's vocabulary; carried, never computed here.
    std::optional<std::vector<int>> tokenIds;
    // Ids in the companion CTC model's vocabulary.
    std::optional<std::vector<int>> ctcTokenIds;
    // Always within 0 to 1 when present.
    std::optional<float> minSimilarity;
    // text lower-cased with the locale-independent mapping; never serialised.
    std::string textLowercased;

    CustomVocabularyTerm() = default;
    // Stores the fields as given, except that textLowercased is derived and a
    // present minSimilarity is clamped into 0 to 1 (NaN becomes 0). Nothing
    // else is checked: only the file loaders sanitise.
    CustomVocabularyTerm(std::string text, std::optional<float> weight, std::optional<std::vector<std::string>> aliases,
                         std::optional<std::vector<int>> tokenIds, std::optional<std::vector<int>> ctcTokenIds,
                         std::optional<float> minSimilarity);

    bool operator==(const CustomVocabularyTerm&) const = default;

    static CustomVocabularyTerm decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
};

struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<int> minTermLength;

    bool operator==(const CustomVocabularyConfig&) const = default;

    static CustomVocabularyConfig decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
};

}  // namespace ossavin
