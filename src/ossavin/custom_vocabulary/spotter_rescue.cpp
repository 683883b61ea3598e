// Spotter rescue: the keyword spotter finds where each term may have been
// spoken, whatever the recogniser wrote there. Each detection is mapped to
// the transcript words it overlaps in time and that span is compared with
// the audio like any other candidate, with similarity floors of its own, so
// a term the recogniser spelled beyond recognition can still come back.

#include <algorithm>
#include <cmath>

#include "base/format/fixed_format.h"
#include "base/text/graphemes.h"
#include "ossavin/custom_vocabulary/rescoring_pass.h"
#include "ossavin/custom_vocabulary/vocabulary_text.h"

namespace ossavin {

namespace {

// Detections weaker than this per-token score are not worth a comparison.
constexpr float rescueMinSpotterScore = -10.0f;
// A detection between words takes the nearest word within this distance.
constexpr double rescueFallbackRadius = 0.5;
// A detection that covers five or more words is dropped whole, not trimmed to a shorter span.
constexpr std::size_t rescueMaxSpanWords = 4;

}  // namespace

// Runs the rescue on its own, outside the term-centric pass: a fresh Pass collects the accepted
// candidates, which are then moved to the end of pendingReplacements. Entries the caller already
// has there are kept, and choosing between overlapping ones is left to the caller.
void VocabularyRescorer::collectSpotterAnchoredCandidates(const std::vector<RescorerWordTiming>& wordTimings,
                                                          const CtcKeywordSpotter::LogProbs& logProbs,
                                                          double frameDuration, float cbw, double marginSeconds,
                                                          const std::set<std::string>& vocabularyNormalizedSet,
                                                          std::vector<PendingReplacement>& pendingReplacements,
                                                          CandidateEvidenceCollector* candidateEvidence) const {
    Pass pass(*this, wordTimings, logProbs, frameDuration, cbw, marginSeconds, candidateEvidence);
    // Replaces the set the Pass constructor built from the vocabulary, so the caller's set decides
    // which phrases count as another term.
    pass.vocabularySet = vocabularyNormalizedSet;
    rescueSpottedTerms(pass);
    std::move(pass.pending.begin(), pass.pending.end(), std::back_inserter(pendingReplacements));
}

// Appends to pass.pending and settles nothing itself, so the same code can serve a standalone Pass
// or one that already holds candidates from the term-centric loops.
void VocabularyRescorer::rescueSpottedTerms(Pass& pass) const {
    auto detections =
        spotter_->spotKeywordsFromLogProbs(pass.logProbs, pass.frameDuration, vocabulary_, rescueMinSpotterScore)
            .detections;
    if (detections.empty()) return;
    // Strongest detections come first, because the first one to claim a span below is the one that
    // gets evaluated. The stable sort keeps the spotter's order for equal scores.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    const auto* log = trace();
    std::set<std::string> tried;

    for (const auto& detection : detections) {
        const auto& term = detection.term;
        if (static_cast<int>(base::text::graphemeCount(term.text)) < vocabulary_.minTermLength) continue;
        // The result is either a run of consecutive ascending indices or one nearest word. The key
        // below depends on this: first index and count are enough to identify the span.
        const auto indices = wordIndices(pass.words, detection.startTime, detection.endTime, rescueFallbackRadius);
        if (indices.empty() || indices.size() > rescueMaxSpanWords) continue;
        // Each span is tried once per term, by its highest-scoring detection.
        const auto key =
            term.textLowercased + ":" + std::to_string(indices.front()) + ":" + std::to_string(indices.size());
        // The key is stored before the remaining checks, so a span refused for a term is not tried
        // again by a weaker detection. For a term "acme" over words 3 and 4 the key is "acme:3:2".
        if (!tried.insert(key).second) continue;

        std::string phrase;
        for (const int i : indices) phrase += (phrase.empty() ? "" : " ") + pass.words[i].word;
        const auto n = VocabularyText::normalizeForSimilarity(phrase);
        const auto forms = VocabularyText::buildNormalizedForms(term, vocabulary_.terms);
        const bool isOwnForm =
            std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& f) { return f.normalized == n; });
        // A phrase that spells another vocabulary term is left alone. Spellings shared with this
        // term get past this line but are stopped by the next one.
        if (pass.vocabularySet.contains(n) && !isOwnForm) continue;
        // Exact aliases are skipped here as well as the term's own spelling, whereas the
        // term-centric pass skips only the latter.
        if (n == VocabularyText::normalizeForSimilarity(term.text) || isOwnForm) continue;
        const auto* tokens = scoringTokens(term);
        if (!tokens) continue;
        // One word outside the stopword list is enough to keep the span; a span made up of
        // stopwords alone is refused.
        if (std::all_of(indices.begin(), indices.end(),
                        [&](int i) { return RescoringRules::stopwords().contains(pass.normalized[i]); }))
            continue;

        // The strict comparison lets the earliest form win a tie. If no form scores above 0,
        // similarity stays 0 and no alias is set.
        float similarity = 0;
        std::optional<std::string> alias;
        for (const auto& f : forms) {
            const float s = VocabularyText::stringSimilarity(n, f.normalized);
            if (s > similarity) similarity = s, alias = f.matchedAlias;
        }
        const float spanFloor =
            indices.size() == 1 ? config_.spotterRescueMinSimilarity : config_.spotterRescueMultiWordMinSimilarity;
        // The term's own minimum can raise the floor but not lower it. With floors of 0.3 and 0.5
        // and a term minimum of 0.4, one word needs 0.4 and several words need 0.5.
        const float floor = std::max(spanFloor, term.minSimilarity.value_or(0.0f));
        if (similarity < floor) {
            if (log)
                log->debug(
                    base::format::sprintf("  [SPOTTER-RESCUE] Skipping '%s' over '%s': similarity %.2f < "
                                          "floor %.2f (span=%d)",
                                          term.text, phrase, similarity, floor, indices.size()));
            continue;
        }
        auto candidate = pass.candidate(CandidateOrigin::spotterRescue, term, *tokens, indices, similarity, alias);
        if (pass.evaluate(std::move(candidate)) && log)
            log->debug(base::format::sprintf("  [SPOTTER-RESCUE] '%s' \u2192 '%s' spotter=%.2f, sim=%.2f", phrase,
                                             term.text, detection.score, similarity));
    }
}

// Maps a time interval to word indices and expects the words in time order. With words at 0.0–0.4,
// 0.5–0.9 and 1.0–1.4, a detection at 0.45–1.1 gives indices 1 and 2. An interval that is empty or
// reversed gives no indices.
std::vector<int> VocabularyRescorer::wordIndices(const std::vector<RescorerWordTiming>& words, double start, double end,
                                                 double fallbackRadius) const {
    if (words.empty() || !(start < end)) return {};
    std::vector<int> covered;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Both bounds are inclusive, so a word that merely touches the interval counts as covered.
        if (words[i].endTime < start) continue;
        if (words[i].startTime > end) break;
        // Only the leading run of consecutive words counts.
        if (!covered.empty() && static_cast<int>(i) != covered.back() + 1) break;
        covered.push_back(static_cast<int>(i));
    }
    if (!covered.empty()) return covered;

    // The optional holds a value here because an empty word list returned above. Distance runs
    // between midpoints: a detection at 2.0–2.4 has its centre at 2.2, so a word at 1.6–1.9 is
    // 0.45 away and is taken with a radius of 0.5.
    const auto nearest = nearestWord(words, (start + end) / 2);
    const auto& word = words[static_cast<std::size_t>(nearest->index)].word;
    if (nearest->delta <= fallbackRadius) {
        if (debugMode)
            logger_.debug(base::format::sprintf(
                "  [SPOTTER-RESCUE] detection %.2f\u2013%.2fs overlaps no word; using nearest '%s' (%.2fs away)", start,
                end, word, nearest->delta));
        return {nearest->index};
    }
    if (debugMode)
        logger_.debug(base::format::sprintf(
            "  [SPOTTER-RESCUE] detection %.2f\u2013%.2fs overlaps no word; nearest '%s' is %.2fs away (> %.2fs), "
            "skipped",
            start, end, word, nearest->delta, fallbackRadius));
    return {};
}

std::optional<VocabularyRescorer::NearestWord> VocabularyRescorer::nearestWord(
    const std::vector<RescorerWordTiming>& words, double center) {
    std::optional<NearestWord> nearest;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const double delta = std::abs((words[i].startTime + words[i].endTime) / 2 - center);
        // Only a strictly smaller distance replaces the current choice, so the earlier of two
        // equally near words wins.
        if (!nearest || delta < nearest->delta) nearest = NearestWord{static_cast<int>(i), delta};
    }
    return nearest;
}

}  // namespace ossavin
