#pragma once
// The audio's verdict on a proposed replacement: the term's CTC tokens and the
// transcript words' tokens are scored against the same frames of the companion
// model, the term gets a boost, and the words are replaced only when the
// boosted term scores strictly higher. Also the cheap rules applied before a
// comparison is spent (stopwords, short words) and the boost formula.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/environment.h"
#include "ossavin/custom_vocabulary/ctc_keyword_spotter.h"
#include "ossavin/custom_vocabulary/ctc_tokenizer.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

struct RescorerConfig {
    bool operator==(const RescorerConfig&) const = default;

    bool useAdaptiveThresholds = true;
    std::int64_t referenceTokenCount = 3;
    std::int64_t shortTermCbwTaperPivot = 1;
    float shortTermCbwTaperExponent = 2.0f;
    float spotterRescueMinSimilarity = 0.0f;
    float spotterRescueMultiWordMinSimilarity = 0.0f;
    bool spotterRescueEnabled = true;

    // The preset of the environment-backed defaults: adaptive boost with
    // reference count 3; taper pivot and exponent, rescue floors and the
    // rescue switch from the environment, each with its default.
    static RescorerConfig fromEnvironment(const base::fs::Environment& env);
    // That preset over the process environment, fixed at its first use.
    static const RescorerConfig& standard();

    // Shorter terms (below the pivot, when it is 2 or more) get a tapered
    // boost; longer ones (above the reference) a growing one, so a long term
    // that naturally scores lower can still compete.
    float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;
};

enum class CandidateOrigin { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };

struct TokenIndexRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    bool operator==(const TokenIndexRange&) const = default;
};

struct CTCMatchCandidate {
    CandidateOrigin origin = CandidateOrigin::termCentricSingleWord;
    std::string originalPhrase;  // the covered words as written, joined by spaces
    std::string vocabTerm;
    std::optional<std::string> matchedAlias;
    std::vector<int> vocabTokens;
    float similarity = 0;
    int spanLength = 1;
    std::vector<int> spanIndices;
    std::optional<TokenIndexRange> tokenRange;
    double spanStartTime = 0;
    double spanEndTime = 0;
};

struct CTCMatchResult {
    bool shouldReplace = false;
    bool comparisonWasPerformed = false;
    float originalScore = 0;
    float boostedVocabScore = 0;
    std::optional<float> rawVocabularyCTCScore;
    std::optional<float> rawOriginalCTCScore;
    std::optional<float> effectiveBoost;
    std::string replacement;
    std::string reason;
};

struct CtcMatchEvaluator {
    const CtcKeywordSpotter* spotter = nullptr;
    const CtcTokenizer* ctcTokenizer = nullptr;  // none: no comparison can be made
    RescorerConfig config;
    // When set, each comparison writes its trace at debug level.
    const AppLogger* trace = nullptr;

    // Scores inside the span's time window widened by marginSeconds on both
    // sides. The term is scored with its stored tokens and, when it differs,
    // its encoding without the boundary mark; the better one counts.
    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcKeywordSpotter::LogProbs& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;
};

struct RescoringRules {
    RescoringRules() = delete;

    // Function words a span of several words may contain only at a higher
    // similarity, and the wider list of words never replaced on their own.
    static const std::set<std::string>& multiWordStopwords();
    static const std::set<std::string>& stopwords();

    // The threshold for a one-word span: raised to shortWordSimilarity for a
    // word of at most shortWordMaxLength characters much shorter than the term.
    // With a trace logger, a raise that matters is written at debug level.
    static float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                       float currentSimilarity, float minSimilarity, const AppLogger* trace = nullptr);
    // (skip, threshold): a lone stopword is skipped; a span containing one
    // needs stopwordSpanSimilarity.
    static std::pair<bool, float> checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                                     const std::vector<std::string>& spanWords,
                                                     const std::string& vocabTerm, float currentSimilarity,
                                                     const AppLogger* trace = nullptr);
    // A reason without numbers for records whose scores are not all finite.
    static std::string nonNumericComparisonReason(const std::string& legacyReason, bool comparisonWasPerformed,
                                                  bool comparisonPassed);
};

}  // namespace ossavin
