#pragma once
// Text operations the vocabulary rescorer compares words and terms with:
// normalisation, similarity, the searchable forms of a term and of a whole
// vocabulary, the capitalisation of inserted terms, and the alignment of
// transcript words to byte ranges of the transcript.
//
// Characters are user-perceived characters (grapheme clusters); lower-casing
// is the locale-independent Unicode mapping; edit distance is
// StringUtils::levenshteinDistance. Every operation is pure.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossavin/custom_vocabulary/custom_vocabulary_term.h"

namespace ossavin {

// One searchable form of a term.
struct NormalizedForm {
    std::string normalized;                   // after normalizeForSimilarity, never empty
    int wordCount = 1;                        // space-separated words in normalized
    std::optional<std::string> matchedAlias;  // absent for the canonical text's form
    bool operator==(const NormalizedForm&) const = default;
    auto operator<=>(const NormalizedForm&) const = default;
};

// A range of UTF-8 byte offsets [lower, upper).
struct Utf8Range {
    std::size_t lower = 0;
    std::size_t upper = 0;
    bool operator==(const Utf8Range&) const = default;
};

struct VocabularyText {
    VocabularyText() = delete;

    // Lower-cased; letters, marks, numbers, "'" and "-" kept; each run of
    // spaces, tabs and line feeds becomes one inner space; everything else
    // (punctuation, symbols, carriage returns, other separators) dropped.
    static std::string normalizeForSimilarity(std::string_view text);
    // 1 - edit distance / longer length of the lower-cased strings; 1 when
    // both are empty.
    static float stringSimilarity(std::string_view a, std::string_view b);

    // The canonical text's form, then each alias's, skipping empty forms and
    // forms already taken.
    static std::vector<NormalizedForm> normalizedForms(const std::string& canonicalTerm,
                                                       const std::vector<std::string>& aliases);
    // The term's forms with the aliases of every vocabulary entry of the
    // same lower-cased text (in vocabulary order), then its own aliases.
    static std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term,
                                                            const std::vector<CustomVocabularyTerm>& vocabulary);
    // Normalised texts and aliases of every term, without empty strings.
    static std::set<std::string> buildVocabularyNormalizedSet(const std::vector<CustomVocabularyTerm>& vocabulary);

    // The replacement with its first character upper-cased when the original
    // starts with an upper-case character and the replacement with a
    // lower-case one; otherwise the replacement unchanged.
    static std::string preserveCapitalization(std::string_view original, std::string_view replacement);

    // The text between two byte offsets, or none when the range is invalid
    // or an offset falls inside a character.
    static std::optional<std::string> substring(std::string_view text, long long lower, long long upper);

    // Where each word stands in the text, when the words place in exactly one
    // way (in order, literally, with nothing but non-letters and non-numbers
    // around them); each range narrowed to the word's lexical core. Otherwise
    // every range is absent.
    static std::vector<std::optional<Utf8Range>> alignBaseWordsToUTF8Ranges(std::string_view baseText,
                                                                            const std::vector<std::string>& baseWords);
};

// The token text starts a word: it begins with "▁" or a space.
bool isWordBoundary(std::string_view token);
// The token text without that first character.
std::string stripWordBoundaryPrefix(std::string_view token);

}  // namespace ossavin
