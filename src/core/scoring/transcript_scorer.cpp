/*
 * Compares a reference with a hypothesis at two levels, after folding both texts the same way. For
 * words, normalize cuts the text and align fills an edit table that also counts each kind of
 * error. For characters, normalizedCharacters drops spacing and punctuation, and the clusters are
 * interned so that the faster editDistance can give the total alone. The two tables are
 * independent, and only the word path yields a breakdown.
 */
#include "core/scoring/transcript_scorer.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"
#include "core/scoring/edit_distance.h"

namespace vantoril::core::TranscriptScorer {

namespace {

// Decomposed, then case- and diacritic-folded the way the POSIX English locale folds.
std::string folded(std::string_view text) {
    // Compatibility decomposition also opens up single characters such as the ligature "ﬁ", which
    // then equals "fi".
    const std::string decomposed = base::text::normalized(text, base::text::NormalizationForm::nfkd);
    return base::text::folded(decomposed, {.caseInsensitive = true, .diacriticInsensitive = true});
}

// Best cost of aligning two prefixes, with its breakdown; distance equals the sum of the other
// three. Comparing distance first keeps the alignment minimal, and on a tie fewer substitutions
// win: for reference "a b" and hypothesis "b c", one deletion and one insertion beat two
// substitutions.
struct Cell {
    std::int64_t distance = 0;
    std::int64_t substitutions = 0;
    std::int64_t deletions = 0;
    std::int64_t insertions = 0;

    bool operator<(const Cell& other) const {
        return std::tie(distance, substitutions, deletions, insertions) <
               std::tie(other.distance, other.substitutions, other.deletions, other.insertions);
    }
};

}  // namespace

std::vector<std::string> normalize(std::string_view text) {
    static const base::text::CharacterSet kept =
        base::text::CharacterSet::alphanumerics().united(base::text::CharacterSet::whitespacesAndNewlines());
    const std::string foldedText = folded(text);
    std::string spaced;
    spaced.reserve(foldedText.size());
    base::text::forEachScalar(foldedText, [&](char32_t scalar, std::size_t begin, std::size_t end) {
        // Other characters become a space instead of vanishing, so "twenty-five" gives two words,
        // not "twentyfive".
        if (kept.contains(scalar))
            spaced.append(foldedText, begin, end - begin);
        else
            spaced.push_back(' ');
    });
    std::vector<std::string> words;
    for (const auto piece : base::text::splitAtWhitespace(spaced)) words.emplace_back(piece);
    return words;
}

TranscriptScore align(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
    const std::size_t m = hypothesis.size();
    std::vector<Cell> previous(m + 1);
    // Row 0 has no reference words, so reaching column j takes j insertions. With an empty
    // reference this row is already the answer.
    for (std::size_t j = 0; j <= m; ++j) {
        const auto n = static_cast<std::int64_t>(j);
        previous[j] = {n, 0, 0, n};
    }
    std::vector<Cell> current(m + 1);
    for (std::size_t i = 1; i <= reference.size(); ++i) {
        const auto n = static_cast<std::int64_t>(i);
        // Column 0 has no hypothesis words, so all n reference words count as deleted.
        current[0] = {n, 0, n, 0};
        for (std::size_t j = 1; j <= m; ++j) {
            if (reference[i - 1] == hypothesis[j - 1]) {
                current[j] = previous[j - 1];
                continue;
            }
            Cell best = previous[j - 1];
            ++best.distance;
            ++best.substitutions;
            Cell deletion = previous[j];
            ++deletion.distance;
            ++deletion.deletions;
            if (deletion < best) best = deletion;
            Cell insertion = current[j - 1];
            ++insertion.distance;
            ++insertion.insertions;
            if (insertion < best) best = insertion;
            current[j] = best;
        }
        // The finished row becomes `previous`, which is why the result is read from there after
        // the loop.
        std::swap(previous, current);
    }
    const Cell& last = previous[m];
    return {static_cast<std::int64_t>(reference.size()), static_cast<std::int64_t>(m), last.substitutions,
            last.deletions, last.insertions};
}

TranscriptScore score(std::string_view reference, std::string_view hypothesis) {
    return align(normalize(reference), normalize(hypothesis));
}

std::vector<std::string> normalizedCharacters(std::string_view text) {
    const std::string foldedText = folded(text);
    std::vector<std::string> characters;
    for (const auto cluster : base::text::graphemes(foldedText)) {
        const auto first = base::text::firstScalar(cluster);
        // A cluster is judged by its first scalar: combining marks never
        // make white space or punctuation into something else.
        if (first && (base::text::isWhiteSpace(*first) || base::text::isPunctuation(*first))) continue;
        characters.emplace_back(cluster);
    }
    return characters;
}

double characterErrorRate(std::string_view reference, std::string_view hypothesis) {
    const auto ref = normalizedCharacters(reference);
    const auto hyp = normalizedCharacters(hypothesis);
    // An empty reference is settled here because the division below needs a non-zero length.
    if (ref.empty()) return hyp.empty() ? 0.0 : 1.0;
    // Both sides must be interned together: equal clusters then share a symbol, and every symbol
    // stays below alphabetSize, as editDistance requires.
    const InternedPair symbols = intern(ref, hyp);
    return static_cast<double>(editDistance(symbols.first, symbols.second, symbols.alphabetSize)) /
           static_cast<double>(ref.size());
}

}  // namespace vantoril::core::TranscriptScorer
