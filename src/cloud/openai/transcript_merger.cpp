/*
 * Joins the transcripts of consecutive pieces and drops words the second repeats from the end of
 * the first. Words are compared in normalized form, but the output keeps the original spelling,
 * taking the shared words from the first text.
 */
#include "cloud/openai/transcript_merger.h"

#include <algorithm>
#include <vector>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"

namespace vantoril::cloud::transcript_merger {

// Makes "Café," and "cafe" equal by dropping case, accents and punctuation. A word of punctuation
// alone becomes empty.
std::string normalize(std::string_view word) {
    const std::string folded = base::text::folded(word, {.caseInsensitive = true, .diacriticInsensitive = true});
    std::string out;
    base::text::forEachScalar(folded, [&](char32_t scalar, std::size_t, std::size_t) {
        if (base::text::isLetter(scalar) || base::text::isMark(scalar) || base::text::isNumber(scalar)) {
            base::text::appendScalar(out, scalar);
        }
    });
    return out;
}

std::string merge(std::string_view textSoFar, std::string_view next) {
    std::string previous = base::text::trimmed(textSoFar);
    std::string following = base::text::trimmed(next);
    if (previous.empty()) return following;
    if (following.empty()) return previous;

    const auto a = base::text::splitAtWhitespace(previous);
    const auto b = base::text::splitAtWhitespace(following);
    const std::size_t limit = std::min({a.size(), b.size(), kMaximumOverlapWords});

    std::size_t overlap = 0;
    if (limit >= 2) {
        std::vector<std::string> tail;
        std::vector<std::string> head;
        for (std::size_t i = a.size() - limit; i < a.size(); ++i) tail.push_back(normalize(a[i]));
        for (std::size_t i = 0; i < limit; ++i) head.push_back(normalize(b[i]));
        // Tries the longest overlap first and stops at two words, since a single shared word may
        // be chance. "we met at the" and "At the station" match at k = 2 and give "we met at the
        // station".
        for (std::size_t k = limit; k >= 2; --k) {
            if (std::equal(tail.end() - static_cast<std::ptrdiff_t>(k), tail.end(), head.begin())) {
                overlap = k;
                break;
            }
        }
    }

    std::string rest;
    for (std::size_t i = overlap; i < b.size(); ++i) {
        if (!rest.empty()) rest += ' ';
        rest.append(b[i]);
    }
    // The second text was fully contained in the overlap, so no trailing space is added.
    if (rest.empty()) return previous;
    return previous + " " + rest;
}

}  // namespace vantoril::cloud::transcript_merger
