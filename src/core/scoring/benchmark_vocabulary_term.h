#pragma once
// A vocabulary term a benchmark case expects, with the forms engines are known
// to produce in its place ("heard-as" forms).

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace vantoril::core {

struct BenchmarkVocabularyTerm {
    std::string term;
    // Each trimmed, non-empty, and words separated only by white space.
    std::vector<std::string> heardAs;

    BenchmarkVocabularyTerm() = default;
    // Trims the term and every form; drops forms that are empty after
    // trimming or are not words separated by white space (in order,
    // duplicates kept). The term itself is not checked.
    BenchmarkVocabularyTerm(std::string_view term, const std::vector<std::string>& heardAs);

    // At least one word token and nothing but white space around and
    // between the tokens.
    static bool isSupportedHeardAs(std::string_view text);
    // The scorer's word normalisation yields at least one word.
    static bool isScorableTerm(std::string_view text);

    // JSON {"term", "heardAs"}: "heardAs" may be missing or null and is always
    // written. Reading refuses an unscorable term ("term has no scorable
    // tokens") and any heard-as form that is not words separated by spaces
    // ("heard-as forms must be words separated by spaces") instead of
    // dropping it.
    static BenchmarkVocabularyTerm decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const BenchmarkVocabularyTerm&, const BenchmarkVocabularyTerm&) = default;
};

}  // namespace vantoril::core
