#pragma once
// Working state of one rescoring pass, shared by the term-centric and
// word-centric passes and the spotter rescue: the inputs, the transcript
// words normalised once, the vocabulary's normalised forms, and the
// confirmed candidates waiting for arbitration. Private to the rescorer.

#include <set>
#include <string>
#include <vector>

#include "ossavin/custom_vocabulary/vocabulary_rescorer.h"

namespace ossavin {

// The words first .. first + span - 1 as written, joined by single spaces.
std::string joinedWords(const std::vector<RescorerWordTiming>& words, int first, int span);

struct VocabularyRescorer::Pass {
    Pass(const VocabularyRescorer& rescorer, const std::vector<RescorerWordTiming>& words,
         const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
         CandidateEvidenceCollector* evidence);

    std::string phrase(int first, int span) const { return joinedWords(words, first, span); }
    // Their normalised forms.
    std::vector<std::string> normalizedWords(int first, int span) const;

    // A candidate over the words first .. first + span - 1.
    CTCMatchCandidate candidate(CandidateOrigin origin, const CustomVocabularyTerm& term,
                                const std::vector<int>& tokens, int first, int span, float similarity,
                                const std::optional<std::string>& alias) const;
    CTCMatchCandidate candidate(CandidateOrigin origin, const CustomVocabularyTerm& term,
                                const std::vector<int>& tokens, const std::vector<int>& indices, float similarity,
                                const std::optional<std::string>& alias) const;
    // Compares the candidate with the audio, records it, and queues it when
    // the term wins. Returns whether it was queued.
    bool evaluate(CTCMatchCandidate candidate);

    RescoreOutput finish(const std::string& transcript);

    const VocabularyRescorer& rescorer;
    const std::vector<RescorerWordTiming>& words;
    const CtcKeywordSpotter::LogProbs& logProbs;
    double frameDuration;
    float cbw;
    double marginSeconds;
    CandidateEvidenceCollector* evidence;
    CtcMatchEvaluator evaluator;
    std::set<std::string> vocabularySet;  // every term's and alias's normalised form
    std::vector<std::string> normalized;  // one per word
    std::vector<PendingReplacement> pending;
};

// The term's CTC token ids, else its recogniser ids; null when the chosen
// list is absent or empty.
const std::vector<int>* scoringTokens(const CustomVocabularyTerm& term);

}  // namespace ossavin
