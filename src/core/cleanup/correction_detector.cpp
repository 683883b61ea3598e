/*
 * Compares inserted text with the text later observed in its place and turns small word
 * substitutions into vocabulary corrections. Control starts in detect: bounded cuts both texts to
 * a window and splits them into words, editScript aligns the lower-cased words, hunks groups the
 * changes between matches, and correction picks the best replacement span for a group. Indices in
 * the script and the hunks point straight into the word lists of the two Side values, so those
 * lists must not change once aligned. No state is kept between calls, and the results own their
 * strings.
 */
#include "core/cleanup/correction_detector.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"
#include "core/vocabulary/transcript_lexical_normalizer.h"
#include "core/vocabulary/vocabulary_suggestion.h"
#include "core/vocabulary/vocabulary_text.h"

namespace vantoril::core {

namespace {

using Normalizer = TranscriptLexicalNormalizer;
using Word = Normalizer::WordToken;

constexpr std::size_t maximumHeardAsCharacters = 120;
constexpr std::size_t maximumTermCharacters = 200;

// The text is a view into the caller's string, which must outlive the Side. Word ranges are byte
// offsets into that view, and lowered runs parallel to words, so one index serves both.
struct Side {
    std::string_view text;
    std::vector<Word> words;
    std::vector<std::string> lowered;  // each word's exact text, lower-cased
};

// At most maximumObservedCharacters characters; a word cut by the bound is
// dropped.
Side bounded(std::string_view text) {
    std::size_t end = 0;
    std::size_t characters = 0;
    while (end < text.size() && characters < CorrectionDetector::maximumObservedCharacters) {
        end = base::text::nextCharacterBoundary(text, end);
        ++characters;
    }
    const bool cut = characters == CorrectionDetector::maximumObservedCharacters;
    Side side{text.substr(0, end), {}, {}};
    side.words = Normalizer::tokens(side.text);
    // A word touching the end of a full window may continue beyond it, and half a word would look
    // like a change. The drop must come before lowered is filled, or the two lists would differ in
    // length.
    if (cut && !side.words.empty() && side.words.back().range.end == side.text.size()) side.words.pop_back();
    for (const Word& word : side.words)
        side.lowered.push_back(base::text::lowercased(side.text.substr(word.range.begin, word.range.size())));
    return side;
}

enum class StepKind { remove, insert, match };

// The index counts from the start of the full word list, not of the trimmed middle. For a match it
// stays 0 and carries no meaning.
struct Step {
    StepKind kind;
    std::size_t index = 0;  // inserted index for remove, observed index for insert
};

// Aligns two word lists by longest common subsequence and returns the steps in text order. With
// "post gress" against "postgres" nothing matches: the walk back yields remove 1, remove 0, insert
// 0, and the script reads insert 0, remove 0, remove 1.
std::vector<Step> editScript(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Both lists share this map, so equal words get equal numbers and the table loop compares
    // integers instead of strings. A word already known keeps its first id, because emplace does
    // not overwrite.
    std::unordered_map<std::string, int> ids;
    const auto intern = [&](const std::vector<std::string>& words) {
        std::vector<int> out;
        out.reserve(words.size());
        for (const std::string& w : words) out.push_back(ids.emplace(w, static_cast<int>(ids.size())).first->second);
        return out;
    };
    const std::vector<int> x = intern(a);
    const std::vector<int> y = intern(b);
    std::size_t prefix = 0;
    while (prefix < x.size() && prefix < y.size() && x[prefix] == y[prefix]) ++prefix;
    std::size_t suffix = 0;
    // Subtracting the prefix stops the suffix from claiming a word twice. With "go go" against
    // "go" the prefix takes one word, the right side has none left, and the suffix stays 0.
    while (suffix < x.size() - prefix && suffix < y.size() - prefix &&
           x[x.size() - 1 - suffix] == y[y.size() - 1 - suffix])
        ++suffix;
    const std::size_t n = x.size() - prefix - suffix;
    const std::size_t m = y.size() - prefix - suffix;
    // L(i, j) is the length of the best alignment of the first i and first j middle words. Row 0
    // and column 0 stand for an empty side and stay 0.
    std::vector<std::int32_t> table((n + 1) * (m + 1), 0);
    const auto L = [&](std::size_t i, std::size_t j) -> std::int32_t& { return table[i * (m + 1) + j]; };
    const auto xi = [&](std::size_t i) { return x[prefix + i]; };
    const auto yj = [&](std::size_t j) { return y[prefix + j]; };
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            L(i, j) = xi(i - 1) == yj(j - 1) ? L(i - 1, j - 1) + 1 : std::max(L(i - 1, j), L(i, j - 1));
    std::vector<Step> middle;
    std::size_t i = n;
    std::size_t j = m;
    while (i >= 1 && j >= 1) {
        if (xi(i - 1) == yj(j - 1)) {
            middle.push_back({StepKind::match});
            --i;
            --j;
        } else if (L(i - 1, j) < L(i, j - 1)) {
            middle.push_back({StepKind::insert, prefix + --j});
        } else {
            // Equal table values end up here too, so a tie removes before it inserts on the way
            // back.
            middle.push_back({StepKind::remove, prefix + --i});
        }
    }
    while (i >= 1) middle.push_back({StepKind::remove, prefix + --i});
    while (j >= 1) middle.push_back({StepKind::insert, prefix + --j});
    std::vector<Step> script(prefix, Step{StepKind::match});
    // The middle was collected from the end, so it is copied in reverse between the trimmed
    // matches.
    script.insert(script.end(), middle.rbegin(), middle.rend());
    script.insert(script.end(), suffix, Step{StepKind::match});
    return script;
}

enum class HunkPosition { leading, interior, trailing };

// Both ranges are half-open and non-empty, since hunks drops runs that lack either side.
struct Hunk {
    std::size_t deletedBegin, deletedEnd;    // inserted-word indices
    std::size_t insertedBegin, insertedEnd;  // observed-word indices
    HunkPosition position;
};

// Turns each run of steps between two matches into at most one hunk. Removals and insertions may
// be mixed within a run, so the bounds are taken as minimum and maximum; with no match inside the
// run, the indices between them are contiguous.
std::vector<Hunk> hunks(const std::vector<Step>& script) {
    std::vector<Hunk> out;
    std::size_t k = 0;
    while (k < script.size()) {
        if (script[k].kind == StepKind::match) {
            ++k;
            continue;
        }
        const std::size_t start = k;
        std::optional<std::size_t> d0, d1, i0, i1;
        for (; k < script.size() && script[k].kind != StepKind::match; ++k) {
            const std::size_t index = script[k].index;
            if (script[k].kind == StepKind::remove) {
                d0 = d0 ? std::min(*d0, index) : index;
                d1 = d1 ? std::max(*d1, index) : index;
            } else {
                i0 = i0 ? std::min(*i0, index) : index;
                i1 = i1 ? std::max(*i1, index) : index;
            }
        }
        // A pure deletion or pure insertion replaces nothing, so it gives no pair of old and new
        // words.
        if (!d0 || !i0) continue;
        // A run covering the whole script would count as leading, but detect returns earlier in
        // that case, because such a script has no matches.
        const HunkPosition position = start == 0           ? HunkPosition::leading
                                      : k == script.size() ? HunkPosition::trailing
                                                           : HunkPosition::interior;
        out.push_back({*d0, *d1 + 1, *i0, *i1 + 1, position});
    }
    return out;
}

std::vector<std::string_view> characters(std::string_view text) { return base::text::graphemes(text); }

bool isLetter(std::string_view character) {
    const std::optional<char32_t> scalar = base::text::firstScalar(character);
    return scalar && base::text::isAlphabetic(*scalar);
}

// One minus the edit distance divided by the longer length, both counted in graphemes. "post
// gress" against "postgres" needs two deletions out of ten characters, giving 0.8. Two empty texts
// count as equal, which also avoids dividing by zero.
double similarity(std::string_view a, std::string_view b) {
    const std::vector<std::string_view> x = characters(a);
    const std::vector<std::string_view> y = characters(b);
    const std::size_t longest = std::max(x.size(), y.size());
    if (longest == 0) return 1.0;
    std::vector<std::size_t> row(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            // The old value must be saved before it is overwritten, because the next column needs
            // it as its diagonal. That is what lets a single row replace the full table.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return 1.0 - static_cast<double>(row[y.size()]) / static_cast<double>(longest);
}

// True when the texts start with the same run of characters holding at
// least three letters.
bool shareLetterStart(std::string_view a, std::string_view b) {
    const std::vector<std::string_view> x = characters(a);
    const std::vector<std::string_view> y = characters(b);
    // Digits, spaces and marks inside the shared run neither count towards the three letters nor
    // end the run.
    int letters = 0;
    for (std::size_t k = 0; k < x.size() && k < y.size() && x[k] == y[k]; ++k)
        if (isLetter(x[k]) && ++letters >= 3) return true;
    return false;
}

// Both first and last are inclusive. Spacing and punctuation between the words are kept, those
// around them are not.
std::string_view span(const Side& side, std::size_t first, std::size_t last) {
    const std::size_t begin = side.words[first].range.begin;
    return side.text.substr(begin, side.words[last].range.end - begin);
}

// Lists the observed spans that may be the replacement. An interior hunk has unchanged words on
// both sides, so only the whole run qualifies. At either end the run may include unrelated text,
// so spans grow outward from the unchanged neighbour, shortest first.
std::vector<std::pair<std::size_t, std::size_t>> candidateRanges(const Hunk& hunk) {
    const std::size_t length = hunk.insertedEnd - hunk.insertedBegin;
    std::vector<std::pair<std::size_t, std::size_t>> out;  // [first, last] observed words
    switch (hunk.position) {
        case HunkPosition::interior:
            if (length <= CorrectionDetector::maximumSpanWords)
                out.emplace_back(hunk.insertedBegin, hunk.insertedEnd - 1);
            break;
        case HunkPosition::leading:
            // With observed words 0 to 4 in the hunk, this gives (4,4), (3,4) and (2,4).
            for (std::size_t k = 1; k <= std::min(length, CorrectionDetector::maximumSpanWords); ++k)
                out.emplace_back(hunk.insertedEnd - k, hunk.insertedEnd - 1);
            break;
        case HunkPosition::trailing:
            for (std::size_t k = 1; k <= std::min(length, CorrectionDetector::maximumSpanWords); ++k)
                out.emplace_back(hunk.insertedBegin, hunk.insertedBegin + k - 1);
            break;
    }
    return out;
}

std::optional<VocabularyCorrection> correction(const Hunk& hunk, const Side& inserted, const Side& observed) {
    const std::size_t deletedWords = hunk.deletedEnd - hunk.deletedBegin;
    if (deletedWords < 1 || deletedWords > CorrectionDetector::maximumSpanWords) return std::nullopt;
    const std::string_view heardAs = span(inserted, hunk.deletedBegin, hunk.deletedEnd - 1);
    if (vocabulary_text::characterCount(heardAs) > maximumHeardAsCharacters) return std::nullopt;
    if (!Normalizer::phraseKey(heardAs)) return std::nullopt;
    // Scoring uses the normalized forms, while the returned pair keeps the spelling found in the
    // texts.
    const std::string foldedHeardAs = Normalizer::normalized(heardAs);
    const std::string loweredHeardAs = base::text::lowercased(heardAs);

    std::optional<std::string_view> best;
    double bestSimilarity = 0;
    for (const auto& [first, last] : candidateRanges(hunk)) {
        const std::string_view term = span(observed, first, last);
        if (vocabulary_text::characterCount(term) > maximumTermCharacters) continue;
        // Words differing only in case already match in editScript. This also rejects spans that
        // are equal by canonical equivalence although their bytes differ.
        if (vocabulary_text::sameText(base::text::lowercased(term), loweredHeardAs)) continue;
        const std::vector<std::string_view> termCharacters = characters(term);
        if (std::none_of(termCharacters.begin(), termCharacters.end(), isLetter)) continue;
        const std::string foldedTerm = Normalizer::normalized(term);
        const double score = similarity(foldedHeardAs, foldedTerm);
        // Either test is enough: a low score still passes when both forms begin with the same
        // three letters.
        if (score < CorrectionDetector::minimumSimilarity && !shareLetterStart(foldedHeardAs, foldedTerm)) continue;
        // The comparison is strict, so on equal scores the earlier, shorter span wins.
        if (!best || score > bestSimilarity) {
            best = term;
            bestSimilarity = score;
        }
    }
    if (!best) return std::nullopt;
    return VocabularyCorrection(heardAs, *best);
}

}  // namespace

VocabularyCorrection::VocabularyCorrection(std::string_view heardAs, std::string_view term)
    : heardAs(vocabulary_text::trimmed(heardAs)), term(vocabulary_text::trimmed(term)) {}

bool operator==(const VocabularyCorrection& a, const VocabularyCorrection& b) {
    return vocabulary_text::sameText(a.heardAs, b.heardAs) && vocabulary_text::sameText(a.term, b.term);
}

std::vector<VocabularyCorrection> CorrectionDetector::detect(std::string_view insertedText,
                                                             std::string_view observedText) {
    std::vector<VocabularyCorrection> out;
    const Side inserted = bounded(insertedText);
    if (inserted.words.empty()) return out;
    const Side observed = bounded(observedText);
    const std::vector<Step> script = editScript(inserted.lowered, observed.lowered);
    const auto matches = static_cast<std::size_t>(
        std::count_if(script.begin(), script.end(), [](const Step& s) { return s.kind == StepKind::match; }));
    // Exactly half is enough: of four inserted words two must match, of five at least three. The
    // trimmed prefix and suffix count as matches too.
    if (2 * matches < inserted.words.size()) return out;
    std::unordered_set<std::string> keys;
    for (const Hunk& hunk : hunks(script)) {
        std::optional<VocabularyCorrection> found = correction(hunk, inserted, observed);
        if (!found) continue;
        // When two hunks give the same key, the first one is kept and the later one does not use
        // up the limit.
        if (!keys.insert(VocabularySuggestion::keyFor(found->heardAs, found->term)).second) continue;
        out.push_back(std::move(*found));
        if (out.size() == maximumCorrections) break;
    }
    return out;
}

}  // namespace vantoril::core
