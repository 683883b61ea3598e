#pragma once
// Locating a keyword's token sequence in a matrix of per-frame CTC
// log-probabilities. The alignment follows CTC (blanks between tokens,
// repeated frames on one token, an obligatory blank between two equal
// tokens) but may begin and end at any frame, so it scores the best
// occurrence of the keyword inside longer audio. Token id -1 is a wildcard
// that matches one or more frames of anything at no cost.
//
// Frames are lists of natural-log probabilities indexed by token id. Start
// frames are inclusive, end frames exclusive. Time and memory are
// proportional to frames × (2 × tokens + 1).

#include <vector>

namespace ossavin {

struct CtcDPTables {
    // Row k (0 ... T) describes alignments over the first k frames; column m
    // (0 ... N) those that have passed keyword position m.
    int rows = 0;
    int columns = 0;
    std::vector<float> dp;       // best log-score, NEG when unreachable
    std::vector<int> backtrack;  // first frame of that alignment
    std::vector<int> lastMatch;  // one past its last frame on a token or wildcard

    float dpAt(int k, int m) const { return dp[static_cast<std::size_t>(k) * columns + m]; }
    int backtrackAt(int k, int m) const { return backtrack[static_cast<std::size_t>(k) * columns + m]; }
    int lastMatchAt(int k, int m) const { return lastMatch[static_cast<std::size_t>(k) * columns + m]; }
};

struct CtcWordSpot {
    float score = 0;
    int startFrame = 0;
    int endFrame = 0;
    bool operator==(const CtcWordSpot&) const = default;
};

struct CtcDPAlgorithm {
    CtcDPAlgorithm() = delete;

    // The value of an unreachable entry: the most negative finite float.
    static constexpr float negativeSentinel = -3.4028235e38f;

    static CtcDPTables fillDPTable(const std::vector<std::vector<float>>& logProbs,
                                   const std::vector<int>& keywordTokens, int blankId);

    // Every occurrence whose per-token score (the alignment's log-score
    // divided by the number of non-wildcard tokens) is a local peak at or
    // above minScore, in frame order; when there is no peak, the single best
    // end if it reaches minScore. With mergeOverlap, detections whose frame
    // ranges touch or overlap are merged.
    static std::vector<CtcWordSpot> ctcWordSpotMultiple(const std::vector<std::vector<float>>& logProbs,
                                                        const std::vector<int>& keywordTokens, float minScore,
                                                        bool mergeOverlap, int blankId);

    static int nonWildcardCount(const std::vector<int>& tokens);
};

}  // namespace ossavin
