/*
 * Decides whether a phrase of a transcript gives way to a vocabulary term by asking how well the
 * same stretch of audio supports each. The evaluator searches one frame window for the tokens of
 * both, adds to the term's score a boost that RescorerConfig scales by token count, and keeps the
 * original when the audio clearly says it. RescoringRules holds stateless text checks that raise
 * similarity thresholds or rule out common words, along with the rewording of reasons whose scores
 * cannot be shown as numbers.
 */
#include "ossavin/custom_vocabulary/ctc_match.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/format/number_description.h"
#include "base/text/graphemes.h"
#include "ossavin/custom_vocabulary/context_biasing_constants.h"
#include "ossavin/custom_vocabulary/vocabulary_text.h"

namespace ossavin {

namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// Infinite and NaN scores become nullopt, so the optional diagnostic fields hold only real
// numbers. Minus infinity does occur: the constrained search returns it when the window is shorter
// than the tokens.
std::optional<float> finite(float value) { return std::isfinite(value) ? std::optional<float>(value) : std::nullopt; }

// Splits on the space character alone and ignores leading ones. A phrase that is empty or all
// spaces comes back unchanged.
std::string firstWord(const std::string& phrase) {
    const auto start = phrase.find_first_not_of(' ');
    if (start == std::string::npos) return phrase;
    const auto end = phrase.find(' ', start);
    return phrase.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string twoPlaces(float value) { return fmt::format("{:.2f}", value); }

}  // namespace

// The adaptive switch and the reference token count are plain constants; the taper and rescue
// settings are looked up through env.
RescorerConfig RescorerConfig::fromEnvironment(const base::fs::Environment& env) {
    RescorerConfig config;
    config.useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
    config.referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;
    config.shortTermCbwTaperPivot = ContextBiasingConstants::defaultShortTermCbwTaperPivot(env);
    config.shortTermCbwTaperExponent = ContextBiasingConstants::defaultShortTermCbwTaperExponent(env);
    config.spotterRescueMinSimilarity = ContextBiasingConstants::defaultSpotterRescueMinSimilarity(env);
    config.spotterRescueMultiWordMinSimilarity =
        ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(env);
    config.spotterRescueEnabled = ContextBiasingConstants::defaultSpotterRescueEnabled(env);
    return config;
}

const RescorerConfig& RescorerConfig::standard() {
    // Built on first use and then shared, so later changes to the environment have no effect on
    // it.
    static const RescorerConfig config = fromEnvironment(base::fs::Environment::process());
    return config;
}

// Scales the boost by term length: short terms get less, long ones more, those in between the base
// value. With a pivot of 4 and an exponent of 1, a 2-token term gets half the boost. With a
// reference of 3, a 6-token term gets 1 + 0.3 * log2(2) = 1.3 times the boost.
float RescorerConfig::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    // A pivot below 2 turns the taper off. As this test comes first, a count below the pivot is
    // tapered even if it also exceeds the reference count.
    if (shortTermCbwTaperPivot >= 2 && tokenCount < shortTermCbwTaperPivot) {
        // Raising the count to at least 1 keeps the fraction above zero.
        const float fraction =
            static_cast<float>(std::max<std::int64_t>(tokenCount, 1)) / static_cast<float>(shortTermCbwTaperPivot);
        return baseCbw * std::pow(fraction, shortTermCbwTaperExponent);
    }
    if (tokenCount > referenceTokenCount)
        return baseCbw *
               (1.0f + 0.3f * std::log2(static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount)));
    return baseCbw;
}

// Scores the term and the original phrase over the same frames, so that the two numbers can be
// compared. Without a tokenizer, or with no tokens for the original, it returns early with the
// unboosted term score and does not mark a comparison as performed.
CTCMatchResult CtcMatchEvaluator::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                   const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration,
                                                   float cbw, double marginSeconds) const {
    // Times are cut down to whole frames, so frameDuration must be positive. At 0.08 s per frame,
    // a span from 1.0 s to 1.5 s with a 0.5 s margin becomes frames 12 to 18 with a margin of 6,
    // and the search covers [6, 24).
    const int marginFrames = static_cast<int>(marginSeconds / frameDuration);
    const int startFrame = static_cast<int>(candidate.spanStartTime / frameDuration);
    const int endFrame = static_cast<int>(candidate.spanEndTime / frameDuration);
    const int searchStart = std::max(0, startFrame - marginFrames);
    // The end is limited to the frames present. If the window ends up empty, each search in it
    // scores minus infinity.
    const int searchEnd = std::min(endFrame + marginFrames, static_cast<int>(logProbs.size()));
    const auto spot = [&](const std::vector<int>& tokens) {
        return spotter->ctcWordSpotConstrained(logProbs, tokens, searchStart, searchEnd).score;
    };

    float termScore = spot(candidate.vocabTokens);
    CTCMatchResult result;
    // Early returns keep this value, which marks the original as not scored.
    result.originalScore = kNegativeInfinity;
    result.replacement = candidate.vocabTerm;
    if (!ctcTokenizer) {
        if (trace)
            trace->debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
        result.boostedVocabScore = termScore;
        result.rawVocabularyCTCScore = finite(termScore);
        result.reason = "No tokenizer available";
        return result;
    }

    std::size_t chosenTokenCount = candidate.vocabTokens.size();
    bool boundaryVariant = true;
    // The term is also tried without a word boundary, and the better scoring form is used. On a
    // tie the candidate's own tokens stay.
    const auto alternative = ctcTokenizer->encodeWithoutBoundary(candidate.vocabTerm);
    if (!alternative.empty() && alternative != candidate.vocabTokens) {
        const float alternativeScore = spot(alternative);
        if (termScore < alternativeScore) {
            termScore = alternativeScore;
            // The count must follow the winning form, because both the boost and the whole-phrase
            // comparison below are computed from it.
            chosenTokenCount = alternative.size();
            boundaryVariant = false;
        }
    }

    const auto originalTokens = ctcTokenizer->encode(candidate.originalPhrase);
    if (originalTokens.empty()) {
        if (trace) trace->debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        result.boostedVocabScore = termScore;
        result.rawVocabularyCTCScore = finite(termScore);
        result.reason = "Empty tokens for original phrase";
        return result;
    }

    const float originalScore = spot(originalTokens);
    const float boost = config.adaptiveCbw(cbw, static_cast<std::int64_t>(chosenTokenCount));
    // A term that scored minus infinity stays there whatever finite boost is added, so it cannot
    // beat the original.
    const float boosted = termScore + boost;
    // Scores are averages per token; the clear-evidence check compares the
    // phrases' whole log-probabilities, so one contradicted boundary token
    // weighs as much as the audio says it does.
    const bool audioSaysTheWords =
        originalScore >= ContextBiasingConstants::clearOriginalMeanLogProb &&
        originalScore * static_cast<float>(originalTokens.size()) - termScore * static_cast<float>(chosenTokenCount) >=
            ContextBiasingConstants::clearOriginalMarginNats;
    result.comparisonWasPerformed = true;
    // The veto can overrule a won comparison. Suppose the original averages -0.5 over 4 tokens and
    // the term -2 over 5, with a boost of 3: the boosted term reaches 1 and wins, yet the whole
    // phrases stand at -2 against -10. That lead of 8 nats keeps the original if it reaches the
    // margin and -0.5 is high enough on its own.
    result.shouldReplace = originalScore < boosted && !audioSaysTheWords;
    result.originalScore = originalScore;
    result.boostedVocabScore = boosted;
    // The raw fields leave out the boost, so they show what the audio alone says.
    result.rawVocabularyCTCScore = finite(termScore);
    result.rawOriginalCTCScore = finite(originalScore);
    result.effectiveBoost = finite(boost);
    if (trace) {
        const std::string boostText =
            config.useAdaptiveThresholds ? "adaptive=" + twoPlaces(boost) + " (base=" + base::format::description(cbw) +
                                               ", tokens=" + std::to_string(chosenTokenCount) + ")"
                                         : twoPlaces(cbw);
        trace->debug(std::string("  ") + (candidate.spanLength >= 2 ? "[MULTI] " : "") + "'" +
                     candidate.originalPhrase + "' vs '" + candidate.vocabTerm + "' (sim=" +
                     twoPlaces(candidate.similarity) + ", span=" + std::to_string(candidate.spanLength) + ")");
        trace->debug("    TDT span: [" + fmt::format("{:.2f}", candidate.spanStartTime) + "-" +
                     fmt::format("{:.2f}", candidate.spanEndTime) + "s]");
        trace->debug("    CTC('" + candidate.originalPhrase + "'): " + twoPlaces(originalScore));
        trace->debug("    CTC('" + candidate.vocabTerm + "' [" + (boundaryVariant ? "boundary" : "no-boundary") +
                     "]): " + twoPlaces(termScore) + " + cbw=" + boostText + " = " + twoPlaces(boosted));
        trace->debug(std::string("    -> ") + (result.shouldReplace ? "REPLACE" : "KEEP") +
                     (audioSaysTheWords
                          ? " (the audio clearly says the original)"
                          : std::string(" (vocab ") + (result.shouldReplace ? ">" : "<=") + " original)"));
    }
    // Casing follows the first word of the original phrase; the early returns above hand back the
    // term as spelled in the vocabulary.
    result.replacement =
        VocabularyText::preserveCapitalization(firstWord(candidate.originalPhrase), candidate.vocabTerm);
    // The sign reports only the boosted comparison, so it can read ">" for a phrase that is kept;
    // the suffix below then explains why. nonNumericComparisonReason looks for these signs with
    // their surrounding spaces, so the two must change together.
    result.reason = std::string(candidate.spanLength > 1 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" +
                    candidate.vocabTerm + "'=" + twoPlaces(boosted) + " " + (originalScore < boosted ? ">" : "<=") +
                    " '" + candidate.originalPhrase + "'=" + twoPlaces(originalScore);
    if (audioSaysTheWords) result.reason += "; the audio clearly says the original";
    return result;
}

const std::set<std::string>& RescoringRules::multiWordStopwords() {
    static const std::set<std::string> words{
        "a",    "an",   "the",   "some",  "any", "no",    "every", "each",  "all",   "and",    "or",      "but",
        "so",   "if",   "then",  "than",  "as",  "in",    "on",    "at",    "to",    "for",    "of",      "with",
        "by",   "from", "up",    "down",  "out", "about", "into",  "over",  "after", "before", "between", "under",
        "is",   "are",  "was",   "were",  "be",  "been",  "being", "am",    "have",  "has",    "had",     "do",
        "does", "did",  "will",  "would", "can", "could", "i",     "you",   "he",    "she",    "it",      "we",
        "they", "me",   "him",   "her",   "us",  "them",  "my",    "your",  "his",   "its",    "our",     "their",
        "this", "that", "these", "those", "who", "what",  "which", "where", "when",  "how",    "why"};
    return words;
}

// Extends the multi-word set with common verbs, adverbs and adjectives. Those block a replacement
// only when they stand alone; inside a longer span they are accepted. Both sets are lower case and
// matched exactly, so words must be normalized before the lookup.
const std::set<std::string>& RescoringRules::stopwords() {
    static const std::set<std::string> words = [] {
        auto all = multiWordStopwords();
        for (const char* w : {"go",   "goes", "went", "come", "comes", "came", "get",   "got",   "take",  "took",
                              "make", "made", "say",  "said", "see",   "saw",  "know",  "knew",  "think", "thought",
                              "just", "also", "only", "even", "still", "now",  "here",  "there", "very",  "well",
                              "back", "way",  "own",  "new",  "old",   "good", "great", "first", "last"})
            all.insert(w);
        return all;
    }();
    return words;
}

// Returns the similarity to demand of this pair. The minimum is raised only when the word is both
// short in itself and short relative to the term, and the max means it is never lowered.
float RescoringRules::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                            float currentSimilarity, float minSimilarity, const AppLogger* trace) {
    const auto wordLength = base::text::graphemeCount(normalizedWord);
    const auto termLength = base::text::graphemeCount(vocabTerm);
    // An empty term gets an infinite ratio, which avoids dividing by zero and leaves the minimum
    // as it was.
    const float ratio = termLength > 0 ? static_cast<float>(wordLength) / static_cast<float>(termLength)
                                       : std::numeric_limits<float>::infinity();
    if (ratio < ContextBiasingConstants::lengthRatioThreshold &&
        wordLength <= static_cast<std::size_t>(ContextBiasingConstants::shortWordMaxLength)) {
        const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
        // Logged only when the word met the old minimum, that is, when raising it can change the
        // outcome.
        if (trace && currentSimilarity >= minSimilarity)
            trace->debug("    [LENGTH] '" + normalizedWord + "' too short (ratio=" + twoPlaces(ratio) +
                         "), raising threshold to " + twoPlaces(raised));
        return raised;
    }
    return minSimilarity;
}

// The first value says whether to drop the candidate outright, the second is the passed
// similarity, possibly raised. A single stopword is dropped; a longer span is not dropped here but
// gets the stricter value.
std::pair<bool, float> RescoringRules::checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                                          const std::vector<std::string>& spanWords,
                                                          const std::string& vocabTerm, float currentSimilarity,
                                                          const AppLogger* trace) {
    if (spanLength <= 1) {
        const bool skip = stopwords().contains(normalizedWord);
        if (skip && trace)
            trace->debug("    [STOPWORD] '" + normalizedWord + "' is a stopword, skipping replacement with '" +
                         vocabTerm + "'");
        return {skip, currentSimilarity};
    }
    // One stopword is enough, and further ones do not raise the value again.
    for (const auto& word : spanWords) {
        if (!multiWordStopwords().contains(word)) continue;
        const float raised = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
        if (trace) {
            std::string joined;
            for (const auto& w : spanWords) joined += (joined.empty() ? "" : " ") + w;
            trace->debug("    [STOPWORD] span '" + joined + "' contains stopword, raising threshold to " +
                         twoPlaces(raised));
        }
        return {false, raised};
    }
    return {false, currentSimilarity};
}

// Replaces a reason that quotes scores with one free of numbers, for use when some score is not
// finite. Texts without a comparison sign, such as "No tokenizer available", quote no scores and
// pass through unchanged.
std::string RescoringRules::nonNumericComparisonReason(const std::string& legacyReason, bool comparisonWasPerformed,
                                                       bool comparisonPassed) {
    if (legacyReason.find(" > ") == std::string::npos && legacyReason.find(" <= ") == std::string::npos)
        return legacyReason;
    if (!comparisonWasPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
    return std::string("CTC comparison ") + (comparisonPassed ? "passed" : "rejected") +
           ": one or more finite diagnostic scores were unavailable";
}

}  // namespace ossavin
