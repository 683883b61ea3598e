/*
 * Finds the vocabulary terms that resemble a word, alone or together with up to three words after
 * it. Candidates come either from a scan over the whole term list, optionally sped up by texts
 * folded beforehand in prepare(), or from searches in a BK-tree. Both routes hand their scores to
 * a Collector, which applies the threshold, and the survivors are sorted best first. A term can
 * appear several times in the result, with different span lengths.
 */
#include "ossavin/custom_vocabulary/candidate_matching.h"

#include <algorithm>
#include <cmath>

#include "base/text/graphemes.h"
#include "ossavin/custom_vocabulary/vocabulary_text.h"

namespace ossavin {

namespace {

// Counts grapheme clusters, so a letter with a combining accent is one character, not several
// bytes.
std::size_t length(const std::string& s) { return base::text::graphemeCount(s); }

// Counts the starts of runs of non-space characters, so leading, trailing and doubled spaces do
// not matter: " new  york" gives 2.
int wordCount(const std::string& form) {
    int count = 0;
    bool inWord = false;
    for (const char c : form) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

// count must not exceed adjacent.size(). An empty neighbour still adds its space.
std::string spaced(const std::string& word, const std::vector<std::string>& adjacent, std::size_t count) {
    std::string phrase = word;
    for (std::size_t i = 0; i < count; ++i) phrase += " " + adjacent[i];
    return phrase;
}

// Holds a reference to the result vector, which must outlive it. A term's own minSimilarity takes
// the place of the call's value, whether it is lower or higher. A NaN similarity fails the
// comparison and is dropped.
class Collector {
public:
    Collector(std::vector<CandidateMatch>& out, float minSimilarity) : out_(out), minSimilarity_(minSimilarity) {}
    void keep(const CustomVocabularyTerm& term, float similarity, int span) {
        if (similarity >= term.minSimilarity.value_or(minSimilarity_)) out_.push_back({term, similarity, span});
    }

private:
    std::vector<CandidateMatch>& out_;
    float minSimilarity_;
};

}  // namespace

CandidateMatcher::PreparedTerms CandidateMatcher::prepare(const std::vector<CustomVocabularyTerm>& terms,
                                                          FoldedTexts& folding) {
    PreparedTerms prepared;
    // Stores a pointer, so folding must outlive the prepared terms; the search folds its queries
    // through the same object. Entry i of both lists belongs to terms[i], so a changed or
    // reordered term list has to be prepared again.
    prepared.folding = &folding;
    for (const auto& term : terms) {
        prepared.normalized.push_back(VocabularyText::normalizeForSimilarity(term.text));
        prepared.folded.push_back(folding.fold(prepared.normalized.back()));
    }
    return prepared;
}

// Scales the similarity by the square root of shorter over longer, so that joined words do not
// score too well against a term of quite different length. Lengths 4 and 9 give a factor of 2/3,
// turning 0.6 into 0.4. Two empty texts keep a factor of 1.
float lengthPenalizedSimilarity(const std::string& a, const std::string& b) {
    const double la = static_cast<double>(length(a));
    const double lb = static_cast<double>(length(b));
    const double longer = std::max(la, lb);
    const double factor = longer > 0 ? std::sqrt(std::min(la, lb) / longer) : 1.0;
    return static_cast<float>(VocabularyText::stringSimilarity(a, b) * factor);
}

std::vector<CandidateMatch> CandidateMatcher::findCandidateTermsForWord(const std::string& normalizedWord,
                                                                        const std::vector<std::string>& adjacent,
                                                                        float minSimilarity,
                                                                        std::optional<float> searchFloor) const {
    std::vector<CandidateMatch> out;
    if (normalizedWord.empty()) return out;
    Collector collector(out, minSimilarity);
    // Both neighbours must have text; with an empty one, the three-word join would merely repeat a
    // shorter join and report it with a span of 3.
    const bool firstTwo = adjacent.size() >= 2 && !adjacent[0].empty() && !adjacent[1].empty();

    if (!useBKTree || !bkTree) {
        // Stands in for a missing term list so that the loop below has nothing to visit. It must
        // live as long as the reference that may bind to it.
        const std::vector<CustomVocabularyTerm> none;
        const auto& all = terms ? *terms : none;
        // The query texts, folded once for all terms when the terms are prepared.
        const std::string joinedTwo = !adjacent.empty() && !adjacent[0].empty() ? normalizedWord + adjacent[0] : "";
        const std::string joinedThree = firstTwo ? normalizedWord + adjacent[0] + adjacent[1] : "";
        const auto most = std::min<std::size_t>(3, adjacent.size());
        std::vector<std::string> phrases;
        for (std::size_t k = 1; k <= most; ++k) phrases.push_back(spaced(normalizedWord, adjacent, k));
        FoldedTexts::Folded foldedWord, foldedTwo, foldedThree;
        std::vector<FoldedTexts::Folded> foldedPhrases;
        if (prepared) {
            foldedWord = prepared->folding->fold(normalizedWord);
            foldedTwo = prepared->folding->fold(joinedTwo);
            foldedThree = prepared->folding->fold(joinedThree);
            for (const auto& phrase : phrases) foldedPhrases.push_back(prepared->folding->fold(phrase));
        }
        // With prepared terms the folded texts are compared and the plain strings are ignored;
        // without them it is the other way round.
        const auto similarity = [&](const std::string& query, const FoldedTexts::Folded& folded, std::size_t index,
                                    const std::string& form) {
            return prepared ? prepared->folding->similarity(folded, prepared->folded[index])
                            : VocabularyText::stringSimilarity(query, form);
        };
        // The same scaling as lengthPenalizedSimilarity(), but measured on the folded texts so
        // that nothing has to be folded or counted again for each term.
        const auto penalized = [&](const std::string& query, const FoldedTexts::Folded& folded, std::size_t index,
                                   const std::string& form) {
            if (!prepared) return lengthPenalizedSimilarity(query, form);
            const double a = static_cast<double>(folded.size());
            const double b = static_cast<double>(prepared->folded[index].size());
            const double longer = std::max(a, b);
            const double factor = longer > 0 ? std::sqrt(std::min(a, b) / longer) : 1.0;
            return static_cast<float>(similarity(query, folded, index, form) * factor);
        };
        for (std::size_t index = 0; index < all.size(); ++index) {
            const auto& term = all[index];
            const auto form =
                prepared ? prepared->normalized[index] : VocabularyText::normalizeForSimilarity(term.text);
            if (form.empty()) continue;
            // One-word terms are compared with the words run together, so "key" followed by
            // "board" can match "keyboard" with a span of 2. Terms of several words are compared
            // with the spaced phrases instead, of two to four words.
            if (wordCount(form) == 1) {
                collector.keep(term, similarity(normalizedWord, foldedWord, index, form), 1);
                if (!joinedTwo.empty()) collector.keep(term, penalized(joinedTwo, foldedTwo, index, form), 2);
                // A join of three very short words is too weak as evidence, so it needs at least 6
                // characters.
                if (firstTwo && length(joinedThree) >= 6)
                    collector.keep(term, penalized(joinedThree, foldedThree, index, form), 3);
            } else {
                // k counts the added neighbours, hence the span of k + 1. Without prepared terms
                // foldedPhrases is empty, and foldedWord merely fills an argument that is not
                // read.
                for (std::size_t k = 1; k <= most; ++k)
                    collector.keep(
                        term, similarity(phrases[k - 1], prepared ? foldedPhrases[k - 1] : foldedWord, index, form),
                        static_cast<int>(k) + 1);
            }
        }
    } else {
        // A searchFloor below minSimilarity widens the search, which lets terms with a lower
        // threshold of their own be found; the Collector still decides what is kept. A higher one
        // has no effect.
        const float floor = std::min(minSimilarity, searchFloor.value_or(minSimilarity));
        // Converts the similarity floor into a number of allowed edits, rounded down. A floor of
        // 0.5 and 9 characters give 4.5, cut to 4, and a cap of 3 then limits it to 3.
        const auto radius = [&](std::size_t characters, int cap) {
            return std::min(cap, static_cast<int>((1.0f - floor) * static_cast<float>(characters)));
        };
        // Short words are treated as having 3 characters: at a floor of 0.5 a single character
        // would get radius 0, but this way gets 1.
        for (const auto& r : bkTree->search(
                 normalizedWord, radius(std::max<std::size_t>(length(normalizedWord), 3), bkTreeMaxDistance)))
            collector.keep(r.term, VocabularyText::stringSimilarity(normalizedWord, r.normalizedText), 1);
        if (!adjacent.empty()) {
            if (!adjacent[0].empty()) {
                const auto joined = normalizedWord + adjacent[0];
                for (const auto& r :
                     bkTree->search(joined, radius(std::max<std::size_t>(length(joined), 3), bkTreeMaxDistance)))
                    collector.keep(r.term, lengthPenalizedSimilarity(joined, r.normalizedText), 2);
            }
            if (firstTwo) {
                const auto joined = normalizedWord + adjacent[0] + adjacent[1];
                if (length(joined) >= 6)
                    for (const auto& r : bkTree->search(joined, radius(length(joined), bkTreeMaxDistance)))
                        collector.keep(r.term, lengthPenalizedSimilarity(joined, r.normalizedText), 3);
            }
            const auto most = std::min<std::size_t>(3, adjacent.size()) + 1;
            // span includes the word itself, so span - 1 neighbours are added; with two neighbours
            // the spans are 2 and 3. Phrases may differ by one edit more than the joined forms,
            // since the cap is one higher.
            for (std::size_t span = 2; span <= most; ++span) {
                const auto phrase = spaced(normalizedWord, adjacent, span - 1);
                for (const auto& r :
                     bkTree->search(phrase, radius(std::max<std::size_t>(length(phrase), 3), bkTreeMaxDistance + 1)))
                    collector.keep(r.term, VocabularyText::stringSimilarity(phrase, r.normalizedText),
                                   static_cast<int>(span));
            }
        }
    }

    // At equal similarity the candidate covering more words comes first, and remaining ties keep
    // the order in which they were found.
    std::stable_sort(out.begin(), out.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return out;
}

}  // namespace ossavin
