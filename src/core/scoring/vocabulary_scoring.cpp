// Vocabulary term scoring: whole normalised words, in order, so a term never
// matches inside a longer word while case, diacritics and punctuation never
// prevent a match.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/scoring/transcript_scorer.h"

namespace vantoril::core::TranscriptScorer {

namespace {

using Words = std::vector<std::string>;

// Start positions at which `term` follows in `words`; overlapping ones count.
std::int64_t occurrences(const Words& term, const Words& words) {
    if (term.empty() || words.size() < term.size()) return 0;
    std::int64_t count = 0;
    for (std::size_t start = 0; start + term.size() <= words.size(); ++start)
        if (std::equal(term.begin(), term.end(), words.begin() + static_cast<std::ptrdiff_t>(start))) ++count;
    return count;
}

}  // namespace

VocabularyScore vocabularyScore(std::string_view reference, std::string_view hypothesis,
                                const std::vector<BenchmarkVocabularyTerm>& vocabulary) {
    const Words referenceWords = normalize(reference);
    const Words hypothesisWords = normalize(hypothesis);
    std::set<Words> seen;
    std::vector<VocabularyTermScore> scores;
    for (const auto& entry : vocabulary) {
        Words termWords = normalize(entry.term);
        // Of several entries that normalise alike only the first is scored.
        if (termWords.empty() || !seen.insert(termWords).second) continue;
        std::set<Words> heardAsForms;
        for (const auto& heardAs : entry.heardAs) {
            Words words = normalize(heardAs);
            if (!words.empty() && words != termWords) heardAsForms.insert(std::move(words));
        }
        std::int64_t heardAsCount = 0;
        for (const auto& form : heardAsForms) heardAsCount += occurrences(form, hypothesisWords);
        scores.emplace_back(entry.term, occurrences(termWords, referenceWords), occurrences(termWords, hypothesisWords),
                            heardAsCount);
    }
    return VocabularyScore(std::move(scores));
}

}  // namespace vantoril::core::TranscriptScorer
