// Judgement of one meeting unit: its primary words are cut into spans of
// continuous speech, and each span keeps its words, takes the language
// candidate's words (the primary model heard the wrong language) or takes
// the shifted reading's words (the primary transcript dropped words).

#include <algorithm>
#include <cmath>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "core/second_opinion/language_drift_fallback.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"

namespace vantoril::core::MeetingQualityPassPolicy {

namespace {

// Times are in seconds; the matches are shares of the original words, and the last value is a
// share of the unit's words.
constexpr double kSpanGap = 0.7;
constexpr double kSpanLength = 12;
constexpr double kShiftedPadding = 0.35;
constexpr double kLanguageMatch = 0.3;
constexpr double kRecoveryMatch = 0.6;
constexpr double kUnstableShare = 0.6;

// Copies the words whose midpoint lies in the span widened by the padding, in their given order.
// Both ends count as inside, so a span of zero length still finds its own word.
std::vector<TranscriptWord> wordsIn(const Span& span, const std::vector<TranscriptWord>& words, double padding) {
    std::vector<TranscriptWord> inside;
    for (const auto& word : words) {
        const double m = wordMidpoint(word);
        if (span.lower - padding <= m && m <= span.upper + padding) inside.push_back(word);
    }
    return inside;
}

LanguageDriftFallback::Composition compositionOf(const std::vector<TranscriptWord>& words) {
    return LanguageDriftFallback::composition(joinedText(words));
}

// majority() may hold no language. An empty value compares unequal to Spanish, so undecided text
// does not count as Spanish.
bool spanish(const LanguageDriftFallback::Composition& c) { return c.majority() == SpeechLanguage::spanish; }

// The requested languages allow a Spanish reading: only Spanish, automatic
// detection, or several languages.
bool admitsSpanish(const std::vector<SpeechLanguage>& requested) {
    // Repeats are dropped so that English listed twice is still one language and does not pass as
    // several.
    std::vector<SpeechLanguage> named;
    for (const auto language : requested) {
        if (language == SpeechLanguage::automatic) return true;
        if (std::find(named.begin(), named.end(), language) == named.end()) named.push_back(language);
    }
    return named.size() > 1 || (named.size() == 1 && named[0] == SpeechLanguage::spanish);
}

// Decides whether the language candidate replaces the span. The cheap size tests come first, then
// the word match, then the counts of function words. Equal Spanish and English counts give no
// repair.
bool shouldRepairLanguage(const std::vector<TranscriptWord>& original, const std::vector<TranscriptWord>& shifted,
                          const std::vector<TranscriptWord>& language, const std::vector<SpeechLanguage>& requested) {
    if (language.empty()) return false;
    // Integer form of "at least 80 % as many words": for 10 original words, 8 pass (40 against 40)
    // and 7 do not (35 against 40).
    if (language.size() * 5 < original.size() * 4) return false;
    if (lcsRatio(language, original) < kLanguageMatch) return false;
    const auto p = compositionOf(original);
    const auto s = compositionOf(shifted);
    const auto l = compositionOf(language);
    const auto sp = p.spanishFunctionCount;
    const auto ep = p.englishFunctionCount;
    // With fewer than three function words in the leading language there is too little evidence to
    // judge.
    if (std::max(sp, ep) < 3) return false;
    // The primary reads as English while both other readings are Spanish. This is the one case
    // that depends on the requested languages.
    if (ep > sp) return spanish(s) && spanish(l) && admitsSpanish(requested);
    if (sp > ep) {
        const auto el = l.englishFunctionCount;
        // A Spanish span with English mixed in: the candidate must at least halve the English
        // function words. With 4 in the primary, 2 in the candidate pass and 3 do not. Testing the
        // doubling first means the subtraction is reached only when el is not above ep.
        return ep >= 3 && spanish(s) && spanish(l) && ep >= 2 * el && ep - el >= 2;
    }
    return false;
}

bool shouldRecoverDeletion(const std::vector<TranscriptWord>& original, const std::vector<TranscriptWord>& shifted) {
    const auto n = static_cast<std::int64_t>(original.size());
    const auto k = static_cast<std::int64_t>(shifted.size());
    // The added four words decide for short spans and the quarter for longer ones. For n = 4 the
    // shifted reading needs 8 to 16 words; for n = 20 it needs 25 to 40.
    const auto minimum = std::max<std::int64_t>(n + 4, (5 * n + 3) / 4);  // ceil(1.25 n)
    const auto maximum = std::max<std::int64_t>(n + 12, 2 * n);
    if (k < minimum || k > maximum) return false;
    if (lcsRatio(shifted, original) < kRecoveryMatch) return false;
    const auto a = compositionOf(original).majority();
    const auto b = compositionOf(shifted).majority();
    // Only two decided and different languages block the recovery; an undecided side does not.
    return !a || !b || *a == *b;
}

std::vector<std::string> tokens(const std::vector<TranscriptWord>& words) {
    std::vector<std::string> out;
    for (const auto& word : words) {
        auto token = normalize(word.text);
        // Words without letters or digits, such as a lone dash, normalise to nothing and would
        // otherwise match each other.
        if (!token.empty()) out.push_back(std::move(token));
    }
    return out;
}

}  // namespace

double wordMidpoint(const TranscriptWord& word) { return (word.startTime + word.endTime) / 2; }

std::string joinedText(const std::vector<TranscriptWord>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word.text;
    }
    return text;
}

// The end is exclusive, so a word whose midpoint falls exactly on a cut goes to the later unit and
// not to both. NaN times fail the comparison and drop the word.
std::vector<TranscriptWord> unitWords(const MeetingQualityUnit& unit, const std::vector<TranscriptWord>& words) {
    std::vector<TranscriptWord> inside;
    for (const auto& word : words) {
        const double m = wordMidpoint(word);
        if (unit.startTime <= m && m < unit.endTime) inside.push_back(word);
    }
    return inside;
}

std::vector<Span> spans(std::vector<TranscriptWord> words) {
    // Words without finite times cannot be placed; a word that ends before
    // it starts is taken to end where it starts, so no span runs backwards.
    std::erase_if(words,
                  [](const TranscriptWord& w) { return !std::isfinite(w.startTime) || !std::isfinite(w.endTime); });
    for (auto& word : words) word.endTime = std::max(word.endTime, word.startTime);
    // Sorting makes the first word's start the span's earliest time; the stable form keeps words
    // with equal starts in their given order.
    std::stable_sort(words.begin(), words.end(),
                     [](const TranscriptWord& a, const TranscriptWord& b) { return a.startTime < b.startTime; });
    std::vector<Span> out;
    if (words.empty()) return out;
    double spanStart = words[0].startTime;
    double spanEnd = words[0].endTime;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto& w = words[i];
        // The gap is measured from the latest end so far, not from the previous word. With a span
        // from 0 to 11.5, a word from 11.8 to 12.3 has a gap of only 0.3 but would stretch the
        // span beyond 12, so it opens a new one.
        if (!(w.startTime - spanEnd < kSpanGap && w.endTime - spanStart <= kSpanLength)) {
            out.push_back({spanStart, spanEnd});
            spanStart = w.startTime;
        }
        spanEnd = std::max(spanEnd, w.endTime);
    }
    out.push_back({spanStart, spanEnd});
    return out;
}

// Folds case and accents, then keeps only letters and digits, so "¡Sí!" and "si" match.
std::string normalize(std::string_view text) {
    static const auto alphanumerics = base::text::CharacterSet::alphanumerics();
    const std::string folded =
        base::text::folded(text, {.caseInsensitive = true, .diacriticInsensitive = true, .widthInsensitive = false});
    std::string out;
    base::text::forEachScalar(folded, [&](char32_t scalar, std::size_t, std::size_t) {
        if (alphanumerics.contains(scalar)) base::text::appendScalar(out, scalar);
    });
    return out;
}

// Length of the longest common subsequence of normalised words, divided by the reference's length.
// The arguments are not interchangeable: candidate "a b c d" against reference "a c" gives 1, the
// reverse 0.5.
double lcsRatio(const std::vector<TranscriptWord>& candidate, const std::vector<TranscriptWord>& reference) {
    const auto x = tokens(candidate);
    const auto y = tokens(reference);
    // Avoids dividing by zero; the result 0 fails both match thresholds.
    if (y.empty()) return 0;
    std::vector<std::size_t> row(y.size() + 1, 0);
    for (const auto& token : x) {
        std::size_t diagonal = 0;  // row[j - 1] of the previous token
        for (std::size_t j = 1; j <= y.size(); ++j) {
            // One row serves the whole table, so the old value is saved before it is overwritten
            // and becomes the diagonal for the next column.
            const std::size_t above = row[j];
            row[j] = token == y[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
            diagonal = above;
        }
    }
    return static_cast<double>(row.back()) / static_cast<double>(y.size());
}

MeetingQualityUnitReview review(const MeetingQualityUnit& unit, const std::vector<TranscriptWord>& primaryWords,
                                const MeetingQualityCandidate& shifted,
                                const std::optional<MeetingQualityCandidate>& language,
                                const std::vector<SpeechLanguage>& requestedLanguages, double processingTime) {
    const auto words = unitWords(unit, primaryWords);
    MeetingQualityUnitReview result{.unit = unit, .decisions = {}, .unstable = false, .processingTime = processingTime};
    std::size_t changed = 0;
    for (const auto& span : spans(words)) {
        const auto original = wordsIn(span, words, 0);
        // A word that ends before it starts can cause this: from 5 to 4 it yields a span at 5, but
        // its midpoint 4.5 lies outside.
        if (original.empty()) continue;
        // The padded words only help to judge the language. Replacements come from the exact span,
        // so padding does not pull in a neighbour's words.
        const auto shiftedPadded = wordsIn(span, shifted.words, kShiftedPadding);
        const auto shiftedExact = wordsIn(span, shifted.words, 0);
        const auto languageWords = language ? wordsIn(span, language->words, 0) : std::vector<TranscriptWord>{};
        MeetingQualitySpanDecision decision{.startTime = span.lower,
                                            .endTime = span.upper,
                                            .action = MeetingQualityAction::keptPrimary,
                                            .originalWordCount = static_cast<std::int64_t>(original.size()),
                                            .replacementWords = {}};
        // Language repair is tested first and wins when both tests would pass.
        if (shouldRepairLanguage(original, shiftedPadded, languageWords, requestedLanguages)) {
            decision.action = MeetingQualityAction::languageRepair;
            decision.replacementWords = languageWords;
        } else if (shouldRecoverDeletion(original, shiftedExact)) {
            decision.action = MeetingQualityAction::deletionRecovery;
            decision.replacementWords = shiftedExact;
        }
        if (decision.action != MeetingQualityAction::keptPrimary) changed += original.size();
        result.decisions.push_back(std::move(decision));
    }
    // Counts the primary words replaced, not the words put in. Of 100 words, 60 changed is still
    // stable and 61 is not; the empty test avoids 0/0.
    result.unstable =
        !words.empty() && static_cast<double>(changed) / static_cast<double>(words.size()) > kUnstableShare;
    return result;
}

// Tells from the primary and shifted words alone whether a language candidate is worth decoding,
// and stops at the first span that shows drift.
bool needsLanguageCandidate(const std::vector<TranscriptWord>& unitPrimaryWords,
                            const std::vector<TranscriptWord>& shiftedWords,
                            const std::vector<SpeechLanguage>& languages) {
    if (!fallbackModel(languages)) return false;
    for (const auto& span : spans(unitPrimaryWords)) {
        const auto p = compositionOf(wordsIn(span, unitPrimaryWords, 0));
        const auto s = compositionOf(wordsIn(span, shiftedWords, kShiftedPadding));
        const auto sp = p.spanishFunctionCount;
        const auto ep = p.englishFunctionCount;
        if (std::max(sp, ep) < 3) continue;
        // The shifted reading stands in for the candidate that does not exist yet. A true result
        // does not promise a repair, since shouldRepairLanguage applies further tests.
        if (spanish(s) && (ep > sp || (sp > ep && ep >= 3 && ep >= 2 * s.englishFunctionCount))) return true;
    }
    return false;
}

std::optional<SpeechModelID> fallbackModel(const std::vector<SpeechLanguage>& languages) {
    return LanguageDriftFallback::fallbackModel(languages);
}

}  // namespace vantoril::core::MeetingQualityPassPolicy
