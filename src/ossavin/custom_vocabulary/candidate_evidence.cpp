/*
 * Records how each evaluated candidate fared and ties it back to the transcript.
 * CandidateEvidenceCollector::over() aligns the words with the text's bytes first;
 * recordCandidateEvidence() then appends records to that collector, using the alignment to find a
 * candidate's byte range. The outcome set at that point is provisional for candidates that passed
 * their comparison. reconcileLegacyOutcomes() has to run afterwards, once it is known which ids
 * were really applied. The enum names come from tables that serve both directions of conversion.
 */
#include "ossavin/custom_vocabulary/candidate_evidence.h"

#include <cmath>
#include <utility>

namespace ossavin {

namespace {

// A new enumerator needs a row here; without one its name comes out empty and cannot be parsed
// back.
constexpr std::pair<CandidateOrigin, std::string_view> origins[] = {
    {CandidateOrigin::wordCentric, "wordCentric"},
    {CandidateOrigin::termCentricSingleWord, "termCentricSingleWord"},
    {CandidateOrigin::termCentricMultiWord, "termCentricMultiWord"},
    {CandidateOrigin::spotterRescue, "spotterRescue"},
};

constexpr std::pair<LegacyApplicationOutcome, std::string_view> outcomes[] = {
    {LegacyApplicationOutcome::applied, "applied"},
    {LegacyApplicationOutcome::rejectedByComparison, "rejectedByComparison"},
    {LegacyApplicationOutcome::unavailableEvidence, "unavailableEvidence"},
    {LegacyApplicationOutcome::supersededByOverlap, "supersededByOverlap"},
};

// The returned view points at a string literal from the table, so it stays valid for the whole run
// of the program.
template <class E, std::size_t N>
std::string_view nameOf(E value, const std::pair<E, std::string_view> (&table)[N]) {
    for (const auto& [v, name] : table)
        if (v == value) return name;
    return {};
}

// The match is exact, including case; an unknown name gives nullopt rather than a default value.
template <class E, std::size_t N>
std::optional<E> valueOf(std::string_view raw, const std::pair<E, std::string_view> (&table)[N]) {
    for (const auto& [v, name] : table)
        if (name == raw) return v;
    return std::nullopt;
}

// NaN and infinity become "no time". A stored NaN would also make a record unequal to itself under
// the defaulted operator==.
std::optional<double> finiteTime(double value) {
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// The words' range when the indices are exactly one ascending run.
WordIndexRange wordRangeOf(const std::vector<int>& indices) {
    // {4, 5, 6} gives the half-open range 4..7, while {4, 6} and {5, 4} give the empty range 0..0.
    // The last index is widened before 1 is added, so that addition cannot overflow an int.
    if (indices.empty()) return {};
    for (std::size_t k = 1; k < indices.size(); ++k)
        if (indices[k] != indices[k - 1] + 1) return {};
    return {indices.front(), static_cast<std::int64_t>(indices.back()) + 1};
}

std::optional<Utf8Range> baseTextRange(const CandidateEvidenceCollector& collector, const WordIndexRange& words,
                                       const std::string& originalPhrase) {
    // The empty range marks a span that is not one run. It must be turned away here, because the
    // lookup of upper - 1 below would otherwise index before the first word.
    if (words.lower == words.upper) return std::nullopt;
    if (static_cast<std::int64_t>(collector.baseWordUTF8Ranges.size()) < words.upper) return std::nullopt;
    // A single unaligned word inside the span is enough to give up the byte range.
    for (auto i = words.lower; i < words.upper; ++i)
        if (!collector.baseWordUTF8Ranges[static_cast<std::size_t>(i)]) return std::nullopt;
    // Runs from the first word's first byte to the last word's end, so whatever stands between the
    // words in the transcript is included.
    const Utf8Range range{collector.baseWordUTF8Ranges[static_cast<std::size_t>(words.lower)]->lower,
                          collector.baseWordUTF8Ranges[static_cast<std::size_t>(words.upper - 1)]->upper};
    const auto text = VocabularyText::substring(collector.baseText, static_cast<long long>(range.lower),
                                                static_cast<long long>(range.upper));
    // The bytes must still read as the candidate's words.
    if (!text ||
        VocabularyText::normalizeForSimilarity(*text) != VocabularyText::normalizeForSimilarity(originalPhrase))
        return std::nullopt;
    return range;
}

}  // namespace

std::string_view toString(CandidateOrigin origin) { return nameOf(origin, origins); }
std::optional<CandidateOrigin> candidateOriginFromString(std::string_view raw) { return valueOf(raw, origins); }
std::string_view toString(LegacyApplicationOutcome outcome) { return nameOf(outcome, outcomes); }
std::optional<LegacyApplicationOutcome> legacyApplicationOutcomeFromString(std::string_view raw) {
    return valueOf(raw, outcomes);
}

CandidateEvidenceCollector CandidateEvidenceCollector::over(std::string baseText, std::vector<std::string> baseWords) {
    CandidateEvidenceCollector collector;
    // The alignment has to come before the moves below, which take the contents out of both
    // parameters.
    collector.baseWordUTF8Ranges = VocabularyText::alignBaseWordsToUTF8Ranges(baseText, baseWords);
    collector.baseText = std::move(baseText);
    collector.baseWords = std::move(baseWords);
    return collector;
}

std::optional<int> CandidateEvidenceRecorder::recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                                      const CTCMatchResult& result,
                                                                      CandidateEvidenceCollector* candidateEvidence) {
    if (!candidateEvidence) return std::nullopt;
    CandidateEvidence record;
    // The id is the record's index at the time it is appended: the first is 0, the next 1. It
    // stays unique as long as records are added solely here and none are removed while ids are in
    // use.
    record.candidateID = static_cast<int>(candidateEvidence->candidates.size());
    record.origin = candidate.origin;
    record.basePhrase = candidate.originalPhrase;
    record.canonicalTerm = candidate.vocabTerm;
    record.matchedAlias = candidate.matchedAlias;
    record.similarity = candidate.similarity;
    record.rawVocabularyCTCScore = result.rawVocabularyCTCScore;
    record.rawOriginalCTCScore = result.rawOriginalCTCScore;
    record.effectiveBoost = result.effectiveBoost;
    record.wordRange = wordRangeOf(candidate.spanIndices);
    record.tokenRange = candidate.tokenRange;
    // Needs record.wordRange, so it must stay after the line that sets it.
    record.baseTextUTF8Range = baseTextRange(*candidateEvidence, record.wordRange, candidate.originalPhrase);
    record.startTime = finiteTime(candidate.spanStartTime);
    record.endTime = finiteTime(candidate.spanEndTime);
    record.comparisonPassed = result.comparisonWasPerformed && result.shouldReplace;
    // "applied" is a first assumption for a passed comparison; reconcileLegacyOutcomes() confirms
    // it or changes it to supersededByOverlap.
    record.legacyOutcome = record.comparisonPassed         ? LegacyApplicationOutcome::applied
                           : result.comparisonWasPerformed ? LegacyApplicationOutcome::rejectedByComparison
                                                           : LegacyApplicationOutcome::unavailableEvidence;
    // Tests whether the three values are present, not what they are, so a score of 0 counts. If
    // one is missing, the reason is rewritten from the original reason and the two comparison
    // flags.
    const bool allScores = result.rawVocabularyCTCScore && result.rawOriginalCTCScore && result.effectiveBoost;
    record.reason = allScores ? result.reason
                              : RescoringRules::nonNumericComparisonReason(result.reason, result.comparisonWasPerformed,
                                                                           record.comparisonPassed);
    candidateEvidence->candidates.push_back(std::move(record));
    return candidateEvidence->candidates.back().candidateID;
}

void CandidateEvidenceRecorder::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                        const std::set<int>& appliedCandidateIDs) {
    // Decides by comparisonPassed rather than by the current outcome, so a repeated call with
    // another id set gives that set's result. If records 0 and 1 passed and the set is {1}, record
    // 0 ends as superseded and record 1 as applied. Records that did not pass keep their rejected
    // or unavailable outcome.
    for (auto& record : candidates)
        if (record.comparisonPassed)
            record.legacyOutcome = appliedCandidateIDs.contains(record.candidateID)
                                       ? LegacyApplicationOutcome::applied
                                       : LegacyApplicationOutcome::supersededByOverlap;
}

}  // namespace ossavin
