/*
 * Turns terms and transcript words into comparable strings, scores how close two strings are, and
 * finds the bytes a transcript word occupies. The forms of a term and the vocabulary set are both
 * built through normalizeForSimilarity, so their strings can be matched exactly. Placement runs in
 * a fixed order: Aligner counts the ways the whole word list fits the text, its offsets are read
 * only if that count is one, and lexicalUTF8Range then trims each word. Positions are UTF-8 bytes,
 * while trimming and capitalisation work on grapheme clusters.
 */
#include "ossavin/custom_vocabulary/vocabulary_text.h"

#include <algorithm>
#include <cstdint>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "ossavin/shared/asr_constants.h"
#include "ossavin/shared/string_utils.h"

namespace ossavin {

namespace {

constexpr std::string_view wordBoundaryMark = ASRConstants::sentencePieceWordBoundary;

// A cluster of several scalars matches nothing, so a full stop with a combining mark on it does
// not count as punctuation.
bool inSet(std::string_view character, std::initializer_list<char32_t> set) {
    auto scalars = base::text::scalars(character);
    if (scalars.size() != 1) return false;
    for (char32_t c : set)
        if (scalars[0] == c) return true;
    return false;
}

// The straight quote 0x22 opens and closes, so it is in both lists. Apostrophes are in neither and
// stay part of the word.
bool isLeadingQuotationWrapper(std::string_view c) { return inSet(c, {0x22, 0x201C, 0xAB, 0x2039, 0x300C, 0x300E}); }
bool isTrailingQuotationWrapper(std::string_view c) { return inSet(c, {0x22, 0x201D, 0xBB, 0x203A, 0x300D, 0x300F}); }
bool isTrailingSentencePunctuation(std::string_view c) {
    return inSet(c, {0x2E, 0x2C, 0x3B, 0x2026, 0x3002, 0x3001, 0xFF1B});
}
// These may begin or end a core: ".NET" keeps its dot and "C#" its sign. A trailing full stop is
// stripped before this test is made, so for 0x2E it matters at the front.
bool isTechnicalPunctuation(std::string_view c) {
    return inSet(c, {0x23, 0x2E, 0x40, 0x25, 0x26, 0x2A, 0x2F, 0x5C, 0x5F, 0x2D, 0x60, 0x27, 0x2019, 0x5E});
}

// A character is a letter or a number by its first scalar.
bool isLetterOrNumber(std::string_view character) {
    auto first = base::text::firstScalar(character);
    return first && (base::text::isAlphabetic(*first) || base::text::hasNumericType(*first));
}

// Accepts, beyond letters, numbers and technical signs, clusters made of mathematical or currency
// symbols, which lets "C++" end on its plus sign. Marks are skipped in the loop, and `any` keeps a
// cluster that holds nothing else there from passing.
bool isSafeLexicalBoundary(std::string_view character) {
    if (isLetterOrNumber(character) || isTechnicalPunctuation(character)) return true;
    bool any = false;
    for (char32_t scalar : base::text::scalars(character)) {
        if (base::text::isMark(scalar)) continue;
        const auto category = base::text::generalCategory(scalar);
        if (category != base::text::GeneralCategory::mathSymbol &&
            category != base::text::GeneralCategory::currencySymbol)
            return false;
        any = true;
    }
    return any;
}

// The word's lexical core inside [lower, upper): leading quotation marks,
// then trailing quotation marks and sentence punctuation dropped; none when
// nothing is left or the core does not begin and end on a safe boundary.
std::optional<Utf8Range> lexicalUTF8Range(std::size_t lower, std::size_t upper, std::string_view text) {
    // Example: `"Foo,"` with its quotes placed at byte 10 has six characters. The front quote
    // moves `first` to 1, the end quote and comma bring `last` to 4, and the result is [11, 14).
    const std::string_view word = text.substr(lower, upper - lower);
    std::vector<std::string_view> characters = base::text::graphemes(word);
    std::size_t first = 0, last = characters.size();
    while (first < last && isLeadingQuotationWrapper(characters[first])) ++first;
    if (first == last) return std::nullopt;
    // One loop peels quotes and punctuation in whatever order they alternate. The check inside
    // keeps `last` above `first`, so the index stays valid and a word such as "..." ends as none.
    while (isTrailingQuotationWrapper(characters[last - 1]) || isTrailingSentencePunctuation(characters[last - 1])) {
        if (last - 1 == first) return std::nullopt;
        --last;
    }
    // Question and exclamation marks are neither stripped nor safe boundaries, so "really?" gets
    // no range.
    if (!isSafeLexicalBoundary(characters[first]) || !isSafeLexicalBoundary(characters[last - 1])) return std::nullopt;
    // The clusters are views into `word`, so pointer differences give byte offsets; adding `lower`
    // makes them offsets in the whole text.
    const std::size_t begin = lower + static_cast<std::size_t>(characters[first].data() - word.data());
    const std::size_t end =
        lower + static_cast<std::size_t>(characters[last - 1].data() - word.data()) + characters[last - 1].size();
    return Utf8Range{begin, end};
}

// The second test excludes characters without case: a digit or a CJK character is neither
// upper-case nor lower-case.
bool isUppercaseCharacter(std::string_view c) {
    return base::text::uppercased(c) == c && base::text::lowercased(c) != c;
}
bool isLowercaseCharacter(std::string_view c) {
    return base::text::lowercased(c) == c && base::text::uppercased(c) != c;
}

// Counts the placements of words[i...] in text from byte `from` on, up to 2,
// remembering each (word, position) so that shared tails are counted once:
// the work stays polynomial however ambiguous the words are.
class Aligner {
public:
    // Keeps a view of the text and a reference to the words, so both must outlive the aligner. The
    // memo has a cell for each pair of word index and byte offset, the end offset included, with
    // -1 for not yet computed. `lexical_` fills in text order and is therefore sorted, as the
    // binary search needs.
    Aligner(std::string_view text, const std::vector<std::string>& words)
        : text_(text), words_(words), memo_((words.size() + 1) * (text.size() + 1), -1) {
        for (std::string_view character : base::text::graphemes(text))
            if (isLetterOrNumber(character))
                lexical_.push_back(static_cast<std::size_t>(character.data() - text.data()));
    }

    // Once all words are placed, the rest of the text must hold no letter or number: "cat" is
    // found in "cats", but the leftover "s" makes the count 0. The word "-" in "- -" fits at 0 and
    // at 2, so the count is 2, meaning ambiguous.
    int count(std::size_t i, std::size_t from) {
        if (i == words_.size()) return hasLexicalIn(from, text_.size()) ? 0 : 1;
        // The reference stays valid through the recursion below because the memo is never resized
        // after construction.
        std::int8_t& known = memo_[i * (text_.size() + 1) + from];
        if (known >= 0) return known;
        int total = 0;
        for (std::size_t at : occurrences(i, from)) {
            total += count(i + 1, at + words_[i].size());
            // Two already proves ambiguity, so further placements are not explored.
            if (total >= 2) break;
        }
        total = std::min(total, 2);
        known = static_cast<std::int8_t>(total);
        return total;
    }

    // Start offsets of the one placement (call only when count(0, 0) is 1).
    std::vector<std::size_t> uniquePlacement() {
        // Takes for each word the first occurrence from which the remaining words still fit. With
        // a total count of one, that is the sole choice at each step, and the result has one
        // offset per word; with a count of zero it would be shorter.
        std::vector<std::size_t> starts;
        std::size_t from = 0;
        for (std::size_t i = 0; i < words_.size(); ++i) {
            for (std::size_t at : occurrences(i, from)) {
                if (count(i + 1, at + words_[i].size()) > 0) {
                    starts.push_back(at);
                    from = at + words_[i].size();
                    break;
                }
            }
        }
        return starts;
    }

private:
    // A letter or number starts at a byte in [begin, end).
    bool hasLexicalIn(std::size_t begin, std::size_t end) const {
        // Finds the first lexical offset not below `begin`; an empty range gives false.
        auto it = std::lower_bound(lexical_.begin(), lexical_.end(), begin);
        return it != lexical_.end() && *it < end;
    }

    // Occurrences of word i at or after `from` with no letter or number
    // between `from` and them (overlapping occurrences included).
    std::vector<std::size_t> occurrences(std::size_t i, std::size_t from) const {
        std::vector<std::size_t> found;
        // The search resumes one byte after the last hit, not after the whole word, which is what
        // lets overlapping occurrences be found.
        for (std::size_t at = text_.find(words_[i], from); at != std::string_view::npos;
             at = text_.find(words_[i], at + 1)) {
            if (hasLexicalIn(from, at)) break;  // every later occurrence has it too
            found.push_back(at);
        }
        return found;
    }

    std::string_view text_;
    const std::vector<std::string>& words_;
    std::vector<std::int8_t> memo_;
    std::vector<std::size_t> lexical_;  // byte offsets of letter and number characters
};

}  // namespace

std::string VocabularyText::normalizeForSimilarity(std::string_view text) {
    static const base::text::CharacterSet alphanumerics = base::text::CharacterSet::alphanumerics();
    const std::string lower = base::text::lowercased(text);
    std::string out;
    // Starting as true suppresses leading spaces.
    bool atSpace = true;
    base::text::forEachScalar(lower, [&](char32_t c, std::size_t, std::size_t) {
        // Dropped characters leave no gap and do not touch `atSpace`: "Node.js" becomes "nodejs",
        // and "a . b" becomes "a b" with a single space.
        if (alphanumerics.contains(c) || c == U'\'' || c == U'-') {
            base::text::appendScalar(out, c);
            atSpace = false;
        } else if (c == U' ' || c == U'\t' || c == U'\n') {
            if (!atSpace && !out.empty()) out += ' ';
            atSpace = true;
        }
    });
    // Text ending in blanks leaves one space at the end, which this removes.
    return base::text::trimmed(out);
}

// Only case is levelled here; punctuation and spaces count as differences unless the caller
// normalised first. "kitten" and "sitting" have distance 3 and longer length 7, giving about 0.57.
float VocabularyText::stringSimilarity(std::string_view a, std::string_view b) {
    const std::string la = base::text::lowercased(a);
    const std::string lb = base::text::lowercased(b);
    const std::size_t m = std::max(base::text::graphemeCount(la), base::text::graphemeCount(lb));
    // Also avoids dividing by zero.
    if (m == 0) return 1.0f;
    const int d = StringUtils::levenshteinDistance(la, lb);
    return 1.0f - static_cast<float>(d) / static_cast<float>(m);
}

std::vector<NormalizedForm> VocabularyText::normalizedForms(const std::string& canonicalTerm,
                                                            const std::vector<std::string>& aliases) {
    std::vector<NormalizedForm> forms;
    std::set<std::string> taken;
    auto add = [&](const std::string& text, std::optional<std::string> alias) {
        std::string normalized = normalizeForSimilarity(text);
        // The first form to arrive wins. The canonical text is added first, so for "Node.js" the
        // alias "NodeJS", also "nodejs", is dropped and the form carries no alias.
        if (normalized.empty() || !taken.insert(normalized).second) return;
        int words = 0;
        std::size_t pos = 0;
        // Counts the pieces between spaces: for "new york" the ends are 3 and 8, giving 2.
        while (pos < normalized.size()) {
            std::size_t end = normalized.find(' ', pos);
            if (end == std::string::npos) end = normalized.size();
            if (end > pos) ++words;
            pos = end + 1;
        }
        forms.push_back({std::move(normalized), words, std::move(alias)});
    };
    add(canonicalTerm, std::nullopt);
    for (const std::string& alias : aliases) add(alias, alias);
    return forms;
}

// A term that is itself in the vocabulary contributes its aliases twice; normalizedForms discards
// the repeats. Entries differing only in case, such as "Acme" and "ACME", share their aliases.
std::vector<NormalizedForm> VocabularyText::buildNormalizedForms(const CustomVocabularyTerm& term,
                                                                 const std::vector<CustomVocabularyTerm>& vocabulary) {
    std::vector<std::string> aliases;
    const std::string lower = base::text::lowercased(term.text);
    for (const CustomVocabularyTerm& entry : vocabulary)
        if (entry.aliases && base::text::lowercased(entry.text) == lower)
            aliases.insert(aliases.end(), entry.aliases->begin(), entry.aliases->end());
    if (term.aliases) aliases.insert(aliases.end(), term.aliases->begin(), term.aliases->end());
    return normalizedForms(term.text, aliases);
}

std::set<std::string> VocabularyText::buildVocabularyNormalizedSet(
    const std::vector<CustomVocabularyTerm>& vocabulary) {
    std::set<std::string> set;
    auto add = [&](const std::string& text) {
        std::string normalized = normalizeForSimilarity(text);
        if (!normalized.empty()) set.insert(std::move(normalized));
    };
    for (const CustomVocabularyTerm& term : vocabulary) {
        add(term.text);
        if (term.aliases)
            for (const std::string& alias : *term.aliases) add(alias);
    }
    return set;
}

std::string VocabularyText::preserveCapitalization(std::string_view original, std::string_view replacement) {
    if (original.empty() || replacement.empty()) return std::string(replacement);
    const auto originalCharacters = base::text::graphemes(original);
    const auto replacementCharacters = base::text::graphemes(replacement);
    // Only the first characters are looked at: "Cats" with "openAI" gives "OpenAI". An original
    // that opens with a quotation mark or digit leaves the replacement as it is.
    if (!isUppercaseCharacter(originalCharacters.front()) || !isLowercaseCharacter(replacementCharacters.front()))
        return std::string(replacement);
    const std::string_view first = replacementCharacters.front();
    // The tail is cut by the old first character's byte length, since upper-casing can change the
    // length, as "ß" to "SS" does.
    return base::text::uppercased(first) + std::string(replacement.substr(first.size()));
}

std::optional<std::string> VocabularyText::substring(std::string_view text, long long lower, long long upper) {
    // The offsets are signed so that negative values are rejected here, before the casts to an
    // unsigned type.
    if (lower < 0 || upper < lower || upper > static_cast<long long>(text.size())) return std::nullopt;
    const auto boundaries = base::text::graphemeBoundaries(text);
    auto isBoundary = [&](long long offset) {
        return std::binary_search(boundaries.begin(), boundaries.end(), static_cast<std::size_t>(offset));
    };
    // For a precomposed "é", two bytes long, [0, 1) gives none and [0, 2) the letter. Equal
    // offsets on a boundary give an empty string, not none.
    if (!isBoundary(lower) || !isBoundary(upper)) return std::nullopt;
    return std::string(text.substr(static_cast<std::size_t>(lower), static_cast<std::size_t>(upper - lower)));
}

std::vector<std::optional<Utf8Range>> VocabularyText::alignBaseWordsToUTF8Ranges(
    std::string_view baseText, const std::vector<std::string>& baseWords) {
    const std::size_t n = baseWords.size();
    std::vector<std::optional<Utf8Range>> ranges(n);
    if (n == 0) return ranges;
    // An empty word has no position of its own to find, so one is enough to leave the whole list
    // unplaced.
    for (const std::string& word : baseWords)
        if (word.empty()) return ranges;
    Aligner aligner(baseText, baseWords);
    // Guards the indexing below, which needs an offset for each word.
    if (aligner.count(0, 0) != 1) return ranges;
    const std::vector<std::size_t> starts = aligner.uniquePlacement();
    // After a unique placement a single word may still have no range, when trimming leaves it
    // without a usable core; its neighbours keep theirs.
    for (std::size_t i = 0; i < n; ++i)
        ranges[i] = lexicalUTF8Range(starts[i], starts[i] + baseWords[i].size(), baseText);
    return ranges;
}

bool isWordBoundary(std::string_view token) { return token.starts_with(wordBoundaryMark) || token.starts_with(' '); }

// Removes one marker at most, so a doubled mark leaves the second in place. The two prefixes
// differ in byte length, hence the separate cuts.
std::string stripWordBoundaryPrefix(std::string_view token) {
    if (token.starts_with(wordBoundaryMark)) return std::string(token.substr(wordBoundaryMark.size()));
    if (token.starts_with(' ')) return std::string(token.substr(1));
    return std::string(token);
}

}  // namespace ossavin
