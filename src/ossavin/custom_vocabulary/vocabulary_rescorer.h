#pragma once
// Rewrites words of a finished transcript toward the user's vocabulary terms.
// The term-centric pass scans the transcript for every written form of each
// term (one-word forms also against two or three words run together, and
// multi-word forms against spans), filters the spans by spelling and the
// stopword and short-word rules, confirms each with the CTC comparison, then
// arbitrates overlapping confirmations and writes the winners into the text.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/custom_vocabulary/ctc_match.h"
#include "ossavin/custom_vocabulary/custom_vocabulary_context.h"

namespace ossavin {

struct RescorerWordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;
    std::optional<TokenIndexRange> tokenRange;  // absent when the word's tokens are not contiguous
};

struct PendingReplacement {
    std::optional<int> candidateID;
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity = 0;
};

struct RescoringResult {
    std::string originalWord;
    float originalScore = 0;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = true;
    std::string reason;
};

struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    bool wasModified = false;
    std::vector<std::string> detectedTerms;
};

struct ReplacementArbitration {
    std::vector<PendingReplacement> accepted;
    std::set<int> supersededCandidateIDs;
};

class VocabularyRescorer {
public:
    // The tokenizer comes from the folder the companion models were loaded
    // from (the default model folder when none is given).
    static VocabularyRescorer create(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                     CustomVocabularyContext vocabulary, RescorerConfig config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory);
    VocabularyRescorer(std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> tokenizer, RescorerConfig config);

    static std::vector<RescorerWordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens);
    static std::optional<TokenIndexRange> tokenRange(const std::vector<int>& indices,
                                                     const std::vector<RescorerWordTiming>& words);
    // Higher similarity bucket (steps of 0.05) first, then shorter span, then
    // higher similarity; greedy over the words still free.
    static ReplacementArbitration arbitratePendingReplacements(std::vector<PendingReplacement> pending,
                                                               const std::set<int>& occupiedIndices);

    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                       const std::vector<RescorerWordTiming>& wordTimings,
                                                       const CtcKeywordSpotter::LogProbs& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds,
                                                       float minSimilarity) const;

    // Writes the accepted replacements into the transcript. Each replaced
    // span keeps the punctuation around it and the transcript's own spacing;
    // when the words cannot be placed in the transcript, the words are joined
    // by single spaces instead, still keeping each span's outer punctuation.
    static RescoreOutput finalizeReplacements(const std::string& transcript,
                                              const std::vector<RescorerWordTiming>& words,
                                              const std::vector<PendingReplacement>& pending);

    const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
    const RescorerConfig& config() const noexcept { return config_; }

private:
    std::shared_ptr<const CtcKeywordSpotter> spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> tokenizer_;
    RescorerConfig config_;
};

}  // namespace ossavin
