/*
 * Joins two texts by comparing the words at the seam, from the longest candidate run downwards,
 * and stopping at the first match. The normalised forms serve the comparison only: shared words
 * keep the running transcript's spelling.
 */
#include "local_engine/transcription/local_transcript_merger.h"

#include <algorithm>
#include <vector>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"

namespace vantoril::local {

std::string LocalTranscriptMerger::normalize(std::string_view word) {
    const std::string foldedWord = base::text::folded(word, {.caseInsensitive = true, .diacriticInsensitive = true});
    static const base::text::CharacterSet alphanumerics = base::text::CharacterSet::alphanumerics();
    std::string kept;
    base::text::forEachScalar(foldedWord, [&](char32_t scalar, std::size_t, std::size_t) {
        if (alphanumerics.contains(scalar)) base::text::appendScalar(kept, scalar);
    });
    // A word made of punctuation alone comes out empty, so two such words compare equal.
    return kept;
}

std::string LocalTranscriptMerger::merge(std::string_view transcript, std::string_view next) {
    const std::string a = base::text::trimmed(transcript);
    const std::string b = base::text::trimmed(next);
    if (a.empty()) return b;
    if (b.empty()) return a;
    const auto wordsA = base::text::splitAtWhitespace(a);
    const auto wordsB = base::text::splitAtWhitespace(b);
    const std::size_t longest = std::min({kLongestOverlapWords, wordsA.size(), wordsB.size()});
    std::size_t overlap = 0;
    // Going downwards keeps a short match from hiding a longer one. For "we went to the" and "to
    // the shop", three words differ, two match, and the result is "we went to the shop". With a
    // single word on either side the loop does not run.
    for (std::size_t k = longest; k >= kShortestOverlapWords; --k) {
        bool equal = true;
        for (std::size_t i = 0; i < k && equal; ++i)
            equal = normalize(wordsA[wordsA.size() - k + i]) == normalize(wordsB[i]);
        if (equal) {
            overlap = k;
            break;
        }
    }
    std::string rest;
    for (std::size_t i = overlap; i < wordsB.size(); ++i) {
        if (!rest.empty()) rest += ' ';
        rest += wordsB[i];
    }
    if (rest.empty()) return a;
    return a + " " + rest;
}

}  // namespace vantoril::local
