/*
 * Turns texts into lists of integer ids, one per character, and scores two lists by edit distance.
 * Ids are handed out by the table as characters first appear, so only lists folded by the same
 * FoldedTexts can be compared.
 */
#include "ossavin/custom_vocabulary/folded_text.h"

#include <algorithm>

#include "base/text/case_folding.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"

namespace ossavin {

FoldedTexts::Folded FoldedTexts::fold(std::string_view text) {
    const std::string lower = base::text::lowercased(text);
    Folded out;
    for (const std::string_view character : base::text::graphemes(lower)) {
        // Canonically equivalent spellings of a character share one id, as
        // the edit distance compares characters by canonical equivalence.
        auto composed = base::text::normalized(character, base::text::NormalizationForm::nfc);
        // The size is taken before the insertion, so a new character gets the next free id and a
        // known one keeps its own. On a fresh table "anna" becomes 0, 1, 1, 0.
        const auto [it, added] = ids_.try_emplace(std::move(composed), static_cast<int>(ids_.size()));
        out.push_back(it->second);
    }
    return out;
}

float FoldedTexts::similarity(const Folded& a, const Folded& b) {
    const std::size_t longer = std::max(a.size(), b.size());
    if (longer == 0) return 1.0f;
    // With one side empty, every character has to be inserted, so the result is 0.
    if (a.empty() || b.empty()) return 1.0f - static_cast<float>(longer) / static_cast<float>(longer);
    // Two rows of the edit-distance table, reused across calls.
    previousRow_.resize(b.size() + 1);
    currentRow_.resize(b.size() + 1);
    // Row zero: building the first j characters of b from nothing takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) previousRow_[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        currentRow_[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of a deletion, an insertion, and a match or substitution.
            currentRow_[j] = std::min({previousRow_[j] + 1, currentRow_[j - 1] + 1, previousRow_[j - 1] + cost});
        }
        std::swap(previousRow_, currentRow_);
    }
    // The last swap left the finished row in previousRow_. "cat" against "cart" has distance 1 and
    // longer length 4, giving 0.75.
    const int distance = previousRow_[b.size()];
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

}  // namespace ossavin
