#pragma once
// Rewrites words of a finished transcript toward the user's vocabulary terms.
// The term-centric pass scans the transcript for every written form of each
// term (one-word forms also against two or three words run together, and
// multi-word forms against spans) and, for small vocabularies, adds the
// spans where the keyword spotter heard a term; the word-centric pass asks
// per transcript word which terms it may stand for. Either filters the spans
// by spelling and the stopword and short-word rules, confirms each with the
// CTC comparison, then arbitrates overlapping confirmations and writes the
// winners into the text.
//
// A rescorer is an immutable value apart from its options; every call works
// on its own state, so one rescorer may serve several threads.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/custom_vocabulary/bk_tree.h"
#include "ossavin/custom_vocabulary/candidate_evidence.h"
#include "ossavin/custom_vocabulary/context_biasing_constants.h"
#include "ossavin/custom_vocabulary/ctc_match.h"
#include "ossavin/custom_vocabulary/custom_vocabulary_context.h"
#include "ossavin/shared/app_logger.h"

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
    // from (the default model folder when none is given). The rescorer runs
    // the term-centric pass without traces until its options say otherwise.
    static VocabularyRescorer create(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                     CustomVocabularyContext vocabulary, RescorerConfig config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory);
    VocabularyRescorer(std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> tokenizer, RescorerConfig config);

    // Options a caller may change on its own copy.
    // Detailed traces of every pass at debug level.
    bool debugMode = false;
    // The word-centric pass (candidates per transcript word, through the
    // BK-tree when one is present) instead of the term-centric pass.
    bool useBKTree = false;
    std::shared_ptr<const BKTree> bkTree;
    int bkTreeMaxDistance = ContextBiasingConstants::bkTreeMaxDistance;

    static std::vector<RescorerWordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens);
    static std::optional<TokenIndexRange> tokenRange(const std::vector<int>& indices,
                                                     const std::vector<RescorerWordTiming>& words);

    // --- Entry points ----------------------------------------------------
    // Rewrites the transcript: the word-centric pass when useBKTree is on,
    // the term-centric pass otherwise.
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;
    // The same pass, reporting every evaluated candidate instead of the text.
    CandidateEvidenceOutput ctcTokenEvaluateCandidates(const std::string& transcript,
                                                       const std::vector<TokenTiming>& tokenTimings,
                                                       const CtcKeywordSpotter::LogProbs& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds,
                                                       float minSimilarity) const;

    // --- Passes ------------------------------------------------------------
    RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                       const std::vector<RescorerWordTiming>& wordTimings,
                                                       const CtcKeywordSpotter::LogProbs& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds,
                                                       float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence = nullptr) const;
    RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                       const std::vector<RescorerWordTiming>& wordTimings,
                                                       const CtcKeywordSpotter::LogProbs& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds,
                                                       float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence = nullptr) const;

    // --- Spotter rescue ------------------------------------------------------
    // Terms the keyword spotter finds in the audio, over the words their
    // detections cover, compared like any other candidate. Appends to the
    // pending replacements and the evidence.
    void collectSpotterAnchoredCandidates(const std::vector<RescorerWordTiming>& wordTimings,
                                          const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration, float cbw,
                                          double marginSeconds, const std::set<std::string>& vocabularyNormalizedSet,
                                          std::vector<PendingReplacement>& pendingReplacements,
                                          CandidateEvidenceCollector* candidateEvidence) const;
    // The leading run of consecutive words the interval [start, end] covers;
    // when it covers none, the word whose midpoint is nearest its centre,
    // if within fallbackRadius seconds.
    std::vector<int> wordIndices(const std::vector<RescorerWordTiming>& words, double start, double end,
                                 double fallbackRadius) const;
    struct NearestWord {
        int index = 0;
        double delta = 0;  // seconds between the word's midpoint and the centre
    };
    static std::optional<NearestWord> nearestWord(const std::vector<RescorerWordTiming>& words, double center);

    // --- Arbitration and finalisation --------------------------------------
    // Higher similarity bucket (steps of 0.05) first, then shorter span, then
    // higher similarity; greedy over the words still free.
    static ReplacementArbitration arbitratePendingReplacements(std::vector<PendingReplacement> pending,
                                                               const std::set<int>& occupiedIndices);
    // Writes the accepted replacements into the transcript. Each replaced
    // span keeps the punctuation around it and the transcript's own spacing;
    // when the words cannot be placed in the transcript, the words are joined
    // by single spaces instead, still keeping each span's outer punctuation.
    // Settles the outcomes of the collected evidence; with a trace logger,
    // writes the final text.
    static RescoreOutput finalizeReplacements(const std::string& transcript,
                                              const std::vector<RescorerWordTiming>& words,
                                              const std::vector<PendingReplacement>& pending,
                                              CandidateEvidenceCollector* candidateEvidence = nullptr,
                                              const AppLogger* trace = nullptr);

    const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
    const RescorerConfig& config() const noexcept { return config_; }

private:
    struct Pass;
    void rescueSpottedTerms(Pass& pass) const;
    const AppLogger* trace() const noexcept { return debugMode ? &logger_ : nullptr; }
    CtcMatchEvaluator evaluator() const;
    void logBanner(const char* kind, std::size_t words, std::size_t frames, double frameDuration, float cbw,
                   double marginSeconds, float minSimilarity) const;

    AppLogger logger_{"VocabularyRescorer"};
    std::shared_ptr<const CtcKeywordSpotter> spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> tokenizer_;
    RescorerConfig config_;
};

}  // namespace ossavin
