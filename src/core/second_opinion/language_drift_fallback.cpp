/*
 * Judges mixed Spanish and English text by counting common function words of each language.
 * composition splits a text into tokens and counts them, and the other text rules work from those
 * counts. shouldAttempt is the gate before a rerun, fallbackModel and plan settle which model runs
 * and whether it can, and shouldSwap compares the two readings afterwards. The word lists are
 * built once on first use and only read from then on.
 */
#include "core/second_opinion/language_drift_fallback.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <unordered_set>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::core::LanguageDriftFallback {
namespace {

// Fewer than three function words of the leading language are too thin a basis for naming a
// majority.
constexpr std::int64_t majorityFloor = 3;
constexpr double minimumDuration = 5.0;
constexpr double confidenceCeiling = 0.9;

// Entries are kept in NFC so a token compares by canonical equivalence once it
// is brought to NFC as well.
std::unordered_set<std::string> nfcSet(std::initializer_list<std::string_view> words) {
    // Words that share a canonical form collapse into one entry.
    std::unordered_set<std::string> set;
    for (auto word : words) set.insert(base::text::normalized(word, base::text::NormalizationForm::nfc));
    return set;
}

const std::unordered_set<std::string>& spanishFunctionWords() {
    // A function-local static is initialised once even when several threads arrive together, so
    // later calls share the set without locking.
    static const auto words = nfcSet({
        "el",      "la",      "los",      "las",    "de",     "del",      "que",   "y",     "en",     "es",    "se",
        "su",      "sus",     "al",       "lo",     "una",    "uno",      "para",  "pero",  "como",   "más",   "muy",
        "también", "después", "entonces", "cuando", "porque", "hasta",    "desde", "sobre", "esta",   "este",  "esto",
        "ya",      "sí",      "si",       "así",    "aunque", "está",     "están", "tiene", "tienen", "todos", "todas",
        "todo",    "con",     "por",      "sin",    "donde",  "mientras", "según", "les",   "nos",
    });
    return words;
}

const std::unordered_set<std::string>& englishFunctionWords() {
    static const auto words = nfcSet({
        "the",    "and",   "that",  "this",  "with", "from", "was",   "were", "are", "been", "would", "could",
        "should", "will",  "their", "there", "when", "what", "which", "who",  "but", "so",   "it",    "its",
        "we",     "our",   "your",  "they",  "them", "you",  "have",  "has",  "had", "not",  "if",    "then",
        "than",   "these", "those", "is",    "of",   "to",   "in",    "for",  "on",  "at",   "as",    "by",
        "an",     "or",    "be",    "do",    "does", "did",  "can",   "she",  "her", "his",  "him",   "my",
    });
    return words;
}

// Marks belong to words so that a decomposed accent stays with its letter. Digits, apostrophes and
// hyphens end a token: "don't" becomes "don" and "t" and counts as two words.
bool isWordScalar(char32_t scalar) { return base::text::isLetter(scalar) || base::text::isMark(scalar); }

// Repeats collapse and automatic is dropped, so Spanish listed twice still counts as a single
// named language.
std::set<SpeechLanguage> distinctNamedLanguages(const std::vector<SpeechLanguage>& languages) {
    std::set<SpeechLanguage> named;
    for (auto language : languages)
        if (language != SpeechLanguage::automatic) named.insert(language);
    return named;
}

}  // namespace

std::optional<SpeechLanguage> Composition::majority() const noexcept {
    // With 4 Spanish and 2 English words the answer is Spanish; 2 against 1 stays below the floor,
    // and 3 against 3 reaches it but is a tie.
    if (std::max(spanishFunctionCount, englishFunctionCount) < majorityFloor) return std::nullopt;
    if (spanishFunctionCount > englishFunctionCount) return SpeechLanguage::spanish;
    if (englishFunctionCount > spanishFunctionCount) return SpeechLanguage::english;
    return std::nullopt;
}

std::int64_t Composition::minorityFunctionCount() const noexcept {
    return std::min(spanishFunctionCount, englishFunctionCount);
}

Composition composition(std::string_view text) {
    const auto& spanish = spanishFunctionWords();
    const auto& english = englishFunctionWords();
    Composition result;
    std::string token;
    // Closes the current token, if there is one. Runs of separators reach this with an empty token
    // and must not raise the word count.
    auto finishToken = [&] {
        if (token.empty()) return;
        ++result.wordCount;
        auto canonical = base::text::normalized(token, base::text::NormalizationForm::nfc);
        // The lists are tried one after the other, so a token adds to at most one language count;
        // a token on neither list still counts as a word.
        if (spanish.contains(canonical))
            ++result.spanishFunctionCount;
        else if (english.contains(canonical))
            ++result.englishFunctionCount;
        token.clear();
    };
    base::text::forEachScalar(base::text::lowercased(text), [&](char32_t scalar, std::size_t, std::size_t) {
        if (isWordScalar(scalar))
            base::text::appendScalar(token, scalar);
        else
            finishToken();
    });
    // A text that ends in a letter has no separator after its last token, which would otherwise go
    // uncounted.
    finishToken();
    return result;
}

bool shouldAttempt(std::string_view text, std::optional<double> confidence, double audioDuration) {
    if (!confidence) return false;
    if (base::text::trimmed(text).empty()) return false;
    // A non-finite reading is no measurement at all: -inf would otherwise pass
    // the ceiling test.
    if (!std::isfinite(*confidence) || !std::isfinite(audioDuration)) return false;
    if (!(*confidence < confidenceCeiling && audioDuration >= minimumDuration && audioDuration <= maximumDuration))
        return false;
    // Tokenising the text is the costliest test, so it comes after the ones on confidence and
    // duration.
    return composition(text).majority().has_value();
}

std::optional<SpeechModelID> fallbackModel(const std::vector<SpeechLanguage>& languages) {
    // Automatic detection wins even when specific languages are listed beside it.
    if (std::ranges::find(languages, SpeechLanguage::automatic) != languages.end())
        return VantorilModels::nemotronFull1120;
    auto named = distinctNamedLanguages(languages);
    // Zero named languages take this path too, which also keeps the dereference of begin() below
    // valid.
    if (named.size() != 1) return VantorilModels::nemotronFull1120;
    switch (*named.begin()) {
        case SpeechLanguage::spanish:
        case SpeechLanguage::french:
        case SpeechLanguage::german:
        case SpeechLanguage::italian:
        case SpeechLanguage::portuguese: return VantorilModels::nemotronLatin2240;
        default: return std::nullopt;
    }
}

DriftFallbackPlan plan(bool fallbackInstalled, bool fallbackResident) noexcept {
    // Installation is tested first, so a model reported as loaded but not installed is still
    // skipped.
    if (!fallbackInstalled) return DriftFallbackPlan::skipNotInstalled;
    return fallbackResident ? DriftFallbackPlan::rerun : DriftFallbackPlan::skipNotResident;
}

bool shouldSwap(std::string_view primaryText, std::string_view fallbackText,
                const std::vector<SpeechLanguage>& fallbackDetectedLanguages,
                const std::vector<SpeechLanguage>& requestedLanguages) {
    const auto primary = composition(primaryText);
    const auto fallback = composition(fallbackText);
    if (fallback.wordCount < 1) return false;
    // The fallback lost more than a fifth of the words.
    if (fallback.wordCount * 5 < primary.wordCount * 4) return false;
    const auto primaryMajority = primary.majority();
    if (!primaryMajority) return false;
    const auto fallbackMajority = fallback.majority();
    if (!fallbackMajority) return false;

    // A change of majority needs outside support, because the counts alone cannot tell which
    // reading matches the speech.
    if (*primaryMajority != *fallbackMajority) {
        auto named = distinctNamedLanguages(requestedLanguages);
        if (named.size() == 1 && *named.begin() == *fallbackMajority) return true;
        return std::ranges::find(fallbackDetectedLanguages, *fallbackMajority) != fallbackDetectedLanguages.end();
    }
    // Both readings lean to the same language here, so m and n count the intruding words of the
    // other one. A drop from 4 to 2 swaps, since 4 is at least twice 2; a drop from 5 to 3 does
    // not, since 5 is below 6.
    const auto m = primary.minorityFunctionCount();
    const auto n = fallback.minorityFunctionCount();
    return m >= 3 && m >= 2 * n && m - n > 1;
}

}  // namespace vantoril::core::LanguageDriftFallback
