#pragma once
// Which vocabulary terms a transcript word may be a misrecognition of: the
// word alone, run together with one or two following words, or joined with up
// to three following words into a phrase, compared by spelling with the
// terms' written forms. Nothing here looks at audio; the matches are only
// proposals for the CTC comparison.

#include <optional>
#include <string>
#include <vector>

#include "ossavin/custom_vocabulary/bk_tree.h"
#include "ossavin/custom_vocabulary/custom_vocabulary_term.h"
#include "ossavin/custom_vocabulary/folded_text.h"

namespace ossavin {

struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity = 0;
    int spanLength = 1;  // transcript words covered, 1 to 4
};

struct CandidateMatcher {
    const std::vector<CustomVocabularyTerm>* terms = nullptr;
    // When set and useBKTree is on, only the terms the tree returns within a
    // small edit distance are scored; otherwise every term is.
    const BKTree* bkTree = nullptr;
    bool useBKTree = false;
    int bkTreeMaxDistance = 3;
    // The terms prepared once for many lookups (see prepare); without them
    // each lookup normalises and folds every term again.
    struct PreparedTerms {
        std::vector<std::string> normalized;  // normalizeForSimilarity of each term's text
        std::vector<FoldedTexts::Folded> folded;
        FoldedTexts* folding = nullptr;  // the table the forms were folded with
    };
    const PreparedTerms* prepared = nullptr;

    // The terms' normalised forms, folded with `folding`.
    static PreparedTerms prepare(const std::vector<CustomVocabularyTerm>& terms, FoldedTexts& folding);

    // normalizedWord is the word after normalizeForSimilarity;
    // adjacentNormalized its (at most three, non-empty) followers. A match
    // enters when its similarity reaches the term's own threshold or else
    // minSimilarity. searchFloor, the lowest threshold of any term, only
    // widens the tree's search radius. Ordered by similarity, then longer
    // span, then discovery.
    std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity,
                                                          std::optional<float> searchFloor = std::nullopt) const;
};

// Similarity of words run together, scaled down by sqrt(shorter / longer
// length) so a long run does not match a short term.
float lengthPenalizedSimilarity(const std::string& a, const std::string& b);

}  // namespace ossavin
