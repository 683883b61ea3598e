// The word-centric pass: each transcript word, alone or with up to three
// following words, asks which vocabulary terms it may be a misrecognition
// of (by linear scan or through the BK-tree), and every proposal that passes
// the spelling rules is compared with the audio.

#include <algorithm>

#include <fmt/format.h>

#include "base/text/graphemes.h"
#include "ossavin/custom_vocabulary/candidate_matching.h"
#include "ossavin/custom_vocabulary/context_biasing_constants.h"
#include "ossavin/custom_vocabulary/rescoring_pass.h"
#include "ossavin/custom_vocabulary/vocabulary_text.h"

namespace ossavin {

namespace {

constexpr std::size_t maxFollowingWords = 3;
constexpr std::size_t matchesInTrace = 5;

}  // namespace

// Gathers proposals word by word, filters each by spelling rules that run from cheap to specific,
// and hands the survivors to one shared Pass. That Pass lives for the whole call, so finish must
// come after the last evaluate.
RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<RescorerWordTiming>& wordTimings,
    const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity, CandidateEvidenceCollector* candidateEvidence) const {
    // With no timed words or no audio frames there is nothing to compare, so the transcript goes
    // back unchanged.
    if (wordTimings.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false, {}};
    if (debugMode)
        logBanner("Word-Centric", wordTimings.size(), logProbs.size(), frameDuration, cbw, marginSeconds,
                  minSimilarity);

    Pass pass(*this, wordTimings, logProbs, frameDuration, cbw, marginSeconds, candidateEvidence);
    const auto* log = trace();
    // The search must use the lowest bar of any term, or a term with a laxer limit of its own
    // would not be proposed. With minSimilarity 0.6 and one term at 0.45, the floor is 0.45; the
    // bar that fits the term is applied again further down.
    float searchFloor = minSimilarity;
    for (const auto& term : vocabulary_.terms)
        if (term.minSimilarity) searchFloor = std::min(searchFloor, *term.minSimilarity);
    FoldedTexts folding;
    const auto prepared = CandidateMatcher::prepare(vocabulary_.terms, folding);
    const CandidateMatcher matcher{&vocabulary_.terms, bkTree.get(), useBKTree, bkTreeMaxDistance, &prepared};
    const int wordCount = static_cast<int>(wordTimings.size());

    for (int i = 0; i < wordCount; ++i) {
        const auto& w = pass.normalized[i];
        // A word that normalizes to nothing starts no span, but it keeps its index, so i still
        // addresses the same word in wordTimings.
        if (w.empty()) continue;
        std::vector<std::string> adjacent;
        for (int k = i + 1; k < wordCount && adjacent.size() < maxFollowingWords; ++k) {
            // Stopping here, rather than skipping the empty word, keeps the span contiguous: a
            // match of length 3 at i then means words i, i + 1 and i + 2.
            if (pass.normalized[k].empty()) break;
            adjacent.push_back(pass.normalized[k]);
        }
        const auto matches = matcher.findCandidateTermsForWord(w, adjacent, minSimilarity, searchFloor);
        if (matches.empty()) continue;
        if (log) {
            std::string listed;
            // The trace lists at most five matches, while the count printed before them is the
            // full one.
            for (std::size_t m = 0; m < std::min(matches.size(), matchesInTrace); ++m)
                listed += (m ? ", " : "") + matches[m].term.text +
                          "(sim=" + fmt::format("{:.2f}", matches[m].similarity) +
                          ", span=" + std::to_string(matches[m].spanLength) + ")";
            log->debug("  '" + wordTimings[i].word + "' -> " + std::to_string(matches.size()) +
                       " candidates: " + listed);
        }

        for (const auto& match : matches) {
            const auto& term = match.term;
            const int span = match.spanLength;
            // Length is counted in graphemes, so an accented letter made of several bytes counts
            // once.
            if (static_cast<int>(base::text::graphemeCount(term.text)) < vocabulary_.minTermLength) continue;
            const auto* tokens = scoringTokens(term);
            // Without tokens the term cannot be scored against the audio, so it is passed over.
            if (!tokens) continue;
            const auto spanWords = pass.normalizedWords(i, span);
            std::string spanNormalized;
            for (const auto& n : spanWords) spanNormalized += (spanNormalized.empty() ? "" : " ") + n;
            // The span already reads as the term once both are normalized, so there is nothing to
            // correct.
            if (spanNormalized == VocabularyText::normalizeForSimilarity(term.text)) continue;
            // A span that is itself a vocabulary phrase must not be turned into a different term.
            // It may still go on when the phrase is one of this term's own normalized forms.
            if (pass.vocabularySet.contains(spanNormalized)) {
                const auto forms = VocabularyText::buildNormalizedForms(term, vocabulary_.terms);
                if (std::none_of(forms.begin(), forms.end(),
                                 [&](const NormalizedForm& f) { return f.normalized == spanNormalized; })) {
                    if (log)
                        log->debug("  Skipping '" + term.text + "': phrase '" + pass.phrase(i, span) +
                                   "' matches another vocab term");
                    continue;
                }
            }
            // The term's own limit replaces the general one, whether it is lower or higher.
            float threshold = term.minSimilarity.value_or(minSimilarity);
            if (span >= 2) {
                // Spans of two or more words start from at least spanThresholdFloor, and the
                // stopword rules return the threshold to use. Their first result, which rejects a
                // single word below, is not read here.
                threshold = RescoringRules::checkStopwordRules(
                                w, span, spanWords, term.text,
                                std::max(threshold, ContextBiasingConstants::spanThresholdFloor), log)
                                .second;
            } else {
                // A single word has its threshold set by the length rules first, because the
                // stopword rules take that threshold as input.
                threshold = RescoringRules::checkLengthRatioRules(w, term.text, match.similarity, threshold, log);
                if (RescoringRules::checkStopwordRules(w, 1, {w}, term.text, threshold, log).first) continue;
            }
            if (match.similarity < threshold) continue;
            pass.evaluate(
                pass.candidate(CandidateOrigin::wordCentric, term, *tokens, i, span, match.similarity, std::nullopt));
        }
    }
    return pass.finish(transcript);
}

}  // namespace ossavin
