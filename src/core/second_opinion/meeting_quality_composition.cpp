// Composition of a finished meeting review: the repairs of the stable unit
// reviews are spliced into the primary word list, the text is rebuilt from
// the words, and the report counts what was applied. Any sign of an
// unreliable review returns the primary transcript unchanged.

#include <algorithm>

#include "base/value/uuid.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"

namespace vantoril::core::MeetingQualityPassPolicy {

namespace {

// Counts what a composition did. Both unit counts are the number of reviews handed in, unstable
// ones included. The repair list is read only for the improved state; callers that return the
// primary pass an empty list.
MeetingQualityReport report(const std::vector<MeetingQualityUnitReview>& reviews, MeetingQualityReviewState state,
                            MeetingQualitySkipReason reason,
                            const std::vector<MeetingQualitySpanDecision>& appliedRepairs) {
    MeetingQualityReport r;
    r.state = state;
    r.skipReason = reason;
    r.unitCount = static_cast<std::int64_t>(reviews.size());
    r.reviewedUnitCount = r.unitCount;
    if (state == MeetingQualityReviewState::improved) {
        for (const auto& repair : appliedRepairs) {
            if (repair.action == MeetingQualityAction::languageRepair) ++r.languageRepairCount;
            if (repair.action == MeetingQualityAction::deletionRecovery) ++r.deletionRecoveryCount;
        }
    }
    std::int64_t decisions = 0;
    for (const auto& review : reviews) {
        decisions += static_cast<std::int64_t>(review.decisions.size());
        r.processingTime += review.processingTime;
    }
    // Every decision that was not spliced in counts as kept, including those of unstable reviews
    // and repairs dropped for overlap: 10 decisions with 2 language repairs and 1 recovery applied
    // give 7.
    r.keptSpanCount = std::max<std::int64_t>(0, decisions - r.languageRepairCount - r.deletionRecoveryCount);
    return r;
}

// One segment per repair, not per stretch of transcript. Each repair must hold at least one
// replacement word, since front() on an empty list is undefined; appliedRepairs drops the empty
// ones.
std::vector<TranscriptSegment> segmentDecisions(const std::vector<MeetingQualitySpanDecision>& repairs) {
    std::vector<TranscriptSegment> segments;
    for (const auto& repair : repairs) {
        TranscriptSegment segment;
        segment.id = base::UUID::random();
        segment.text = joinedText(repair.replacementWords);
        segment.startTime = repair.startTime;
        segment.endTime = repair.endTime;
        segment.sourceModelID = repair.replacementWords.front().sourceModelID;
        segments.push_back(std::move(segment));
    }
    return segments;
}

// The changing decisions of the stable reviews, each cut to the replacement
// words inside its own span, in time order. Spans can overlap (a span's end
// runs on past the next span's start); a replacement word already inside an
// earlier repair's span is left out of the later one so the overlap is not
// spliced in twice.
std::vector<MeetingQualitySpanDecision> appliedRepairs(const std::vector<MeetingQualityUnitReview>& sorted) {
    std::vector<MeetingQualitySpanDecision> repairs;
    for (const auto& review : sorted) {
        if (review.unstable) continue;
        for (const auto& decision : review.decisions) {
            if (decision.action == MeetingQualityAction::keptPrimary) continue;
            MeetingQualitySpanDecision repair = decision;
            repair.replacementWords.clear();
            for (const auto& word : decision.replacementWords) {
                const double m = wordMidpoint(word);
                // Both ends count as inside. For a span of 10 to 12 s, a word from 11.8 to 12.4 s
                // has its midpoint at 12.1 and is left out.
                if (decision.startTime <= m && m <= decision.endTime) repair.replacementWords.push_back(word);
            }
            if (!repair.replacementWords.empty()) repairs.push_back(std::move(repair));
        }
    }
    // Stable, so repairs with equal starts stay in unit order and the earlier unit wins the
    // overlap below.
    std::stable_sort(repairs.begin(), repairs.end(),
                     [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
    std::vector<MeetingQualitySpanDecision> kept;
    for (auto& repair : repairs) {
        if (!kept.empty()) {
            // Looking at the last kept repair is enough: a later one survives only with a word
            // past this end and inside its own span, so kept end times keep rising. After a repair
            // of 10 to 14 s, one of 13 to 18 s loses a word at 13.5 and keeps one at 14.2.
            const double coveredUntil = kept.back().endTime;
            std::erase_if(repair.replacementWords, [&](const auto& w) { return wordMidpoint(w) <= coveredUntil; });
            if (repair.replacementWords.empty()) continue;
        }
        kept.push_back(std::move(repair));
    }
    return kept;
}

}  // namespace

std::pair<TranscriptionResult, MeetingQualityReport> compose(const TranscriptionResult& primary,
                                                             std::vector<MeetingQualityUnitReview> reviews) {
    std::stable_sort(reviews.begin(), reviews.end(),
                     [](const auto& a, const auto& b) { return a.unit.index < b.unit.index; });
    const auto unstableCount = static_cast<std::size_t>(
        std::count_if(reviews.begin(), reviews.end(), [](const auto& r) { return r.unstable; }));
    // More than half must be unstable: 3 of 5 gives up (5 < 6), 2 of 4 goes on (4 < 4 is false).
    if (!reviews.empty() && reviews.size() < 2 * unstableCount) {
        return {primary,
                report(reviews, MeetingQualityReviewState::keptPrimary, MeetingQualitySkipReason::unstable, {})};
    }
    const auto repairs = appliedRepairs(reviews);
    if (repairs.empty()) {
        return {primary, report(reviews, MeetingQualityReviewState::keptPrimary, MeetingQualitySkipReason::none, {})};
    }

    // A sorted copy, because the splice walks forward in time while the primary must stay as it
    // was for the fallback below.
    std::vector<TranscriptWord> p = primary.words;
    std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
    std::vector<TranscriptWord> output;
    std::size_t c = 0;
    // Copies the primary words before the span, skips those whose midpoint lies in it, then
    // inserts the replacements. With midpoints 1, 3, 5, 7 and a repair of 2.5 to 5 s, the output
    // is 1, the replacements, then 7. Primary words in the span go whatever the action is, so the
    // replacements stand for the whole span. The cursor never moves back, which relies on the
    // repairs being in start order.
    for (const auto& repair : repairs) {
        while (c < p.size() && wordMidpoint(p[c]) < repair.startTime) output.push_back(p[c++]);
        while (c < p.size() && !(wordMidpoint(p[c]) > repair.endTime)) ++c;
        output.insert(output.end(), repair.replacementWords.begin(), repair.replacementWords.end());
    }
    output.insert(output.end(), p.begin() + static_cast<std::ptrdiff_t>(c), p.end());

    // Integer form of "under nine tenths": for 100 primary words, 89 in the output are rejected
    // (890 < 900) and 90 pass.
    if (10 * output.size() < 9 * std::max<std::size_t>(1, primary.words.size())) {
        return {primary,
                report(reviews, MeetingQualityReviewState::keptPrimary, MeetingQualitySkipReason::unstable, {})};
    }
    // Built before the words are moved into the result, as the text comes from them. Model,
    // languages and metrics stay those of the primary.
    const std::string text = joinedText(output);
    TranscriptionResult composed(text, text, primary.modelID, primary.detectedLanguages, segmentDecisions(repairs),
                                 std::move(output), primary.metrics);
    return {std::move(composed),
            report(reviews, MeetingQualityReviewState::improved, MeetingQualitySkipReason::none, repairs)};
}

}  // namespace vantoril::core::MeetingQualityPassPolicy
