/*
 * Searches CTC log-probabilities for the terms of a vocabulary and turns the spots into timed
 * detections. The two public searches differ in where the matrix comes from: one computes it from
 * samples, in a single pass or in chunks depending on length, the other is handed it, and both
 * then go through spotTerms. The constrained search takes its own path: it cuts out a frame
 * window, fills one alignment table and reads off the best end.
 */
#include "ossavin/custom_vocabulary/ctc_keyword_spotter.h"

#include <algorithm>
#include <limits>

#include "base/text/graphemes.h"

namespace ossavin {

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId) : models(std::move(models)), blankId(blankId) {}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    CtcLogProbResult computed;
    if (!audioSamples.empty()) {
        computed = audioSamples.size() > static_cast<std::size_t>(maxModelSamples)
                       ? computeLogProbsChunked(audioSamples)
                       : computeWithStagedModels(audioSamples);
    }
    if (computed.logProbs.empty()) return {};
    SpotKeywordsResult result;
    // Spotting has to come before the move below, which empties the computed matrix.
    result.detections =
        spotTerms(computed.logProbs, computed.frameDuration, computed.totalFrames, customVocabulary, minScore);
    result.logProbs = std::move(computed.logProbs);
    result.frameDuration = computed.frameDuration;
    result.totalFrames = computed.totalFrames;
    return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const LogProbs& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    SpotKeywordsResult result;
    result.totalFrames = static_cast<int>(logProbs.size());
    result.detections = spotTerms(logProbs, frameDuration, result.totalFrames, customVocabulary, minScore);
    result.logProbs = logProbs;
    result.frameDuration = frameDuration;
    return result;
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::spotTerms(
    const LogProbs& logProbs, double frameDuration, int totalFrames, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    std::vector<KeywordDetection> detections;
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        // Length is counted in graphemes, not bytes, so an accented letter counts once. A negative
        // minimum is raised to 0 first, because the unsigned cast would turn it into a huge number
        // and skip every term.
        const std::size_t characters = base::text::graphemeCount(term.text);
        if (characters < static_cast<std::size_t>(std::max(customVocabulary.minTermLength, 0))) {
            if (debugMode)
                logger.debug("  Skipping '" + term.text + "': too short (" + std::to_string(characters) + " < " +
                             std::to_string(customVocabulary.minTermLength) + " chars)");
            continue;
        }
        // An empty ctcTokenIds list still wins over tokenIds and gets the term skipped; the
        // fallback applies only when ctcTokenIds is unset.
        const std::optional<std::vector<int>>& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!tokens || tokens->empty()) continue;

        float threshold = ContextBiasingConstants::defaultMinSpotterScore;
        if (minScore) {
            // Each token beyond the baseline lowers a caller's minimum by one step, so a term
            // three tokens over it gets three steps of slack. Shorter terms get none, and the
            // default threshold is not relaxed.
            const int extra =
                std::max(0, static_cast<int>(tokens->size()) - ContextBiasingConstants::baselineTokenCountForThreshold);
            threshold = *minScore - static_cast<float>(extra) * ContextBiasingConstants::thresholdRelaxationPerToken;
        }
        for (const CtcWordSpot& spot : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *tokens, threshold, true, blankId))
            detections.push_back(KeywordDetection{term, spot.score, totalFrames, spot.startFrame, spot.endFrame,
                                                  spot.startFrame * frameDuration, spot.endFrame * frameDuration});
    }
    return detections;
}

CtcWordSpot CtcKeywordSpotter::ctcWordSpotConstrained(const LogProbs& logProbs, const std::vector<int>& keywordTokens,
                                                      int searchStartFrame, int searchEndFrame) const {
    const int T = static_cast<int>(logProbs.size());
    const int N = static_cast<int>(keywordTokens.size());
    const int start = std::max(0, searchStartFrame);
    const int end = std::min(searchEndFrame, T);
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    if (N == 0 || start >= end) return {minusInfinity, start, start};
    const int W = end - start;
    // Every token, wildcards included, takes at least one frame.
    if (W < N) return {minusInfinity, start, start};

    const LogProbs window(logProbs.begin() + start, logProbs.begin() + end);
    const CtcDPTables tables = CtcDPAlgorithm::fillDPTable(window, keywordTokens, blankId);
    float best = CtcDPAlgorithm::negativeSentinel;
    int index = 0;
    // Ends before frame N cannot hold N tokens. The strict comparison keeps the earliest end on a
    // tie.
    for (int t = N; t <= W; ++t) {
        if (tables.dpAt(t, N) > best) {
            best = tables.dpAt(t, N);
            index = t;
        }
    }
    const int count = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
    const float score = count > 0 ? best / static_cast<float>(count) : best;
    // Table frames count from the start of the window, so start is added back.
    return {score, start + tables.backtrackAt(index, N), start + tables.lastMatchAt(index, N)};
}

}  // namespace ossavin
