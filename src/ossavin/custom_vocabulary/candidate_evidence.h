#pragma once
// What became of every candidate a rescoring call looked at: its scores, its
// place in the transcript (word, token and byte ranges) and the outcome.
// Collected only when a caller asks for it (ctcTokenEvaluateCandidates);
// ordinary rescoring passes no collector and records nothing.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ossavin/custom_vocabulary/ctc_match.h"
#include "ossavin/custom_vocabulary/vocabulary_text.h"

namespace ossavin {

std::string_view toString(CandidateOrigin origin);
std::optional<CandidateOrigin> candidateOriginFromString(std::string_view raw);

enum class LegacyApplicationOutcome { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };

std::string_view toString(LegacyApplicationOutcome outcome);
std::optional<LegacyApplicationOutcome> legacyApplicationOutcomeFromString(std::string_view raw);

// A half-open range of word indices.
using WordIndexRange = TokenIndexRange;

struct CandidateEvidence {
    int candidateID = 0;
    CandidateOrigin origin = CandidateOrigin::termCentricSingleWord;
    std::string basePhrase;
    std::string canonicalTerm;
    std::optional<std::string> matchedAlias;
    float similarity = 0;
    std::optional<float> rawVocabularyCTCScore;
    std::optional<float> rawOriginalCTCScore;
    std::optional<float> effectiveBoost;
    WordIndexRange wordRange;  // empty (0, 0) when the span is not one run of words
    std::optional<TokenIndexRange> tokenRange;
    std::optional<Utf8Range> baseTextUTF8Range;
    std::optional<double> startTime;
    std::optional<double> endTime;
    bool comparisonPassed = false;
    LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
    std::string reason;
    bool operator==(const CandidateEvidence&) const = default;
};

struct CandidateEvidenceOutput {
    std::string baseText;
    std::vector<std::string> baseWords;
    std::vector<CandidateEvidence> candidates;
    bool operator==(const CandidateEvidenceOutput&) const = default;
};

struct CandidateEvidenceCollector {
    std::string baseText;
    std::vector<std::string> baseWords;
    std::vector<std::optional<Utf8Range>> baseWordUTF8Ranges;  // one per base word
    std::vector<CandidateEvidence> candidates;

    // A collector over the transcript and its timing words, with the words
    // aligned to the transcript's bytes.
    static CandidateEvidenceCollector over(std::string baseText, std::vector<std::string> baseWords);
};

struct CandidateEvidenceRecorder {
    CandidateEvidenceRecorder() = delete;

    // Appends the record of one evaluated candidate and returns its id;
    // nothing without a collector.
    static std::optional<int> recordCandidateEvidence(const CTCMatchCandidate& candidate, const CTCMatchResult& result,
                                                      CandidateEvidenceCollector* candidateEvidence);
    // A record whose comparison passed ends as applied when its id was
    // applied and as superseded by an overlap otherwise.
    static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                        const std::set<int>& appliedCandidateIDs);
};

}  // namespace ossavin
