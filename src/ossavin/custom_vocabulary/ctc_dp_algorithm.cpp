/*
 * Finds where a token sequence best fits into frames of log-probabilities, using dynamic
 * programming over the tokens interleaved with optional blanks. The table filler records, for each
 * frame count and number of leading tokens, the best score with its start and end frames. The
 * spotter reads the column for the whole keyword, normalises it by token count, keeps the peaks
 * and may merge overlapping ones. A match may begin and end at any frame, so audio around it costs
 * nothing.
 */
#include "ossavin/custom_vocabulary/ctc_dp_algorithm.h"

#include <algorithm>

#include "ossavin/custom_vocabulary/context_biasing_constants.h"

namespace ossavin {

namespace {

constexpr float NEG = CtcDPAlgorithm::negativeSentinel;
// A best predecessor at or below this counts as unreachable.
constexpr float unreachable = -1.7014117e38f;

enum class SymbolKind { token, blank, wildcard };

// The id is read for tokens only; a blank carries 0 as filler, and its class comes from blankId.
struct ExpandedSymbol {
    SymbolKind kind;
    int id;
};

// blank, k0, blank, k1, blank, ... (length 2N + 1).
std::vector<ExpandedSymbol> buildExpandedSequence(const std::vector<int>& tokens) {
    // Token m, counted from 1, lands at index 2m - 1 and the blank after it at 2m. The row copy in
    // fillDPTable relies on this layout.
    std::vector<ExpandedSymbol> sequence{{SymbolKind::blank, 0}};
    for (int id : tokens) {
        if (id == ContextBiasingConstants::wildcardTokenId)
            sequence.push_back({SymbolKind::wildcard, id});
        else
            sequence.push_back({SymbolKind::token, id});
        sequence.push_back({SymbolKind::blank, 0});
    }
    return sequence;
}

// Tells whether the blank between two symbols may be left out. Equal neighbours need it, because
// CTC collapses a repeat: 5, 9 may follow directly, but 5, 5 may not. Index 3 is the first with a
// symbol two places before it.
bool maySkip(const std::vector<ExpandedSymbol>& S, std::size_t s) {
    if (s < 3) return false;
    const ExpandedSymbol& here = S[s];
    const ExpandedSymbol& before = S[s - 2];
    if (here.kind == SymbolKind::token)
        return before.kind == SymbolKind::wildcard || (before.kind == SymbolKind::token && before.id != here.id);
    if (here.kind == SymbolKind::wildcard) return before.kind != SymbolKind::wildcard;
    return false;
}

}  // namespace

int CtcDPAlgorithm::nonWildcardCount(const std::vector<int>& tokens) {
    return static_cast<int>(std::count_if(tokens.begin(), tokens.end(),
                                          [](int id) { return id != ContextBiasingConstants::wildcardTokenId; }));
}

// Row k covers the first k frames and column m the first m tokens, so cell (k, m) holds the best
// score of those tokens ending by frame k. Column 0 is zero throughout because matching no tokens
// is free.
CtcDPTables CtcDPAlgorithm::fillDPTable(const std::vector<std::vector<float>>& logProbs,
                                        const std::vector<int>& keywordTokens, int blankId) {
    const int T = static_cast<int>(logProbs.size());
    const int N = static_cast<int>(keywordTokens.size());
    CtcDPTables tables;
    tables.rows = T + 1;
    tables.columns = N + 1;
    const std::size_t cells = static_cast<std::size_t>(T + 1) * (N + 1);
    tables.dp.assign(cells, NEG);
    tables.backtrack.assign(cells, 0);
    tables.lastMatch.assign(cells, 0);
    for (int k = 0; k <= T; ++k) tables.dp[static_cast<std::size_t>(k) * (N + 1)] = 0.0f;
    if (N == 0) return tables;

    const std::vector<ExpandedSymbol> S = buildExpandedSequence(keywordTokens);
    const std::size_t L = S.size();
    std::vector<bool> skips(L);
    for (std::size_t s = 0; s < L; ++s) skips[s] = maySkip(S, s);

    // Only the previous row of the expanded tables is needed to fill the
    // next one; each finished row feeds the result tables at once.
    std::vector<float> alphaPrev(L, NEG), alpha(L, NEG);
    std::vector<int> startPrev(L, 0), start(L, 0), endPrev(L, 0), end(L, 0);
    alphaPrev[0] = 0.0f;  // row 0: b[0][0] = 0

    for (int k = 1; k <= T; ++k) {
        const std::vector<float>& frame = logProbs[static_cast<std::size_t>(k - 1)];
        const int V = static_cast<int>(frame.size());
        // Resetting the leading blank in every row lets a keyword start anywhere without paying
        // for earlier frames. A first token on frame index 3 (k = 4) reads the previous row's
        // start, 3; its end becomes 4, so starts are inclusive and ends exclusive.
        alpha[0] = 0.0f;
        start[0] = k;
        end[0] = 0;
        for (std::size_t s = 1; s < L; ++s) {
            float h = 0.0f;
            switch (S[s].kind) {
                // A token id outside the frame is practically unmatchable, whereas a missing blank
                // class costs nothing, and a wildcard takes any frame for free.
                case SymbolKind::token: h = S[s].id >= 0 && S[s].id < V ? frame[S[s].id] : NEG; break;
                case SymbolKind::blank: h = blankId >= 0 && blankId < V ? frame[blankId] : 0.0f; break;
                case SymbolKind::wildcard: h = 0.0f; break;
            }
            const float stay = alphaPrev[s];
            const float advance = alphaPrev[s - 1];
            // skips[s] is true only from s = 3 on, so s - 2 cannot wrap around.
            const float skip = skips[s] ? alphaPrev[s - 2] : NEG;
            // Ties prefer stay, then advance, then skip.
            std::size_t from = s;
            float chosen = stay;
            if (stay >= advance) {
                if (skip > stay) from = s - 2, chosen = skip;
            } else {
                from = s - 1, chosen = advance;
                if (skip > advance) from = s - 2, chosen = skip;
            }
            // Resetting to NEG keeps unreachable cells at one fixed value instead of letting them
            // sink further with each frame.
            if (chosen <= unreachable) {
                alpha[s] = NEG;
                start[s] = 0;
                end[s] = 0;
                continue;
            }
            alpha[s] = h + chosen;
            start[s] = startPrev[from];  // for s = 1 via advance: k - 1
            // Blanks pass the end on unchanged, so trailing blanks do not lengthen a match: a last
            // token on frame index 5 still reports 6 several blanks later.
            end[s] = S[s].kind == SymbolKind::blank ? endPrev[from] : k;
        }
        const std::size_t row = static_cast<std::size_t>(k) * (N + 1);
        for (int m = 1; m <= N; ++m) {
            const std::size_t t = static_cast<std::size_t>(2 * m - 1), u = static_cast<std::size_t>(2 * m);
            // The first m tokens may end on token m or on the blank after it; a tie goes to the
            // token.
            const std::size_t pick = alpha[t] >= alpha[u] ? t : u;
            tables.dp[row + m] = alpha[pick];
            tables.backtrack[row + m] = start[pick];
            tables.lastMatch[row + m] = end[pick];
        }
        // The swapped-in row needs no clearing, since the next pass writes every entry.
        std::swap(alpha, alphaPrev);
        std::swap(start, startPrev);
        std::swap(end, endPrev);
    }
    return tables;
}

std::vector<CtcWordSpot> CtcDPAlgorithm::ctcWordSpotMultiple(const std::vector<std::vector<float>>& logProbs,
                                                             const std::vector<int>& keywordTokens, float minScore,
                                                             bool mergeOverlap, int blankId) {
    const int T = static_cast<int>(logProbs.size());
    const int N = static_cast<int>(keywordTokens.size());
    if (N == 0 || T == 0) return {};
    const CtcDPTables tables = fillDPTable(logProbs, keywordTokens, blankId);
    const int count = nonWildcardCount(keywordTokens);
    // Dividing by the real tokens makes minScore comparable across keyword lengths: a total of -6
    // over 3 tokens scores -2. A keyword of wildcards alone divides by 1 instead of 0.
    const float c = count > 0 ? static_cast<float>(count) : 1.0f;
    // Every token takes at least one frame of its own, so fewer frames than tokens cannot hold the
    // keyword. The scan below starts at t = N for the same reason.
    if (T < N) return {};
    auto score = [&](int t) { return tables.dpAt(t, N) / c; };
    auto detection = [&](int t) { return CtcWordSpot{score(t), tables.backtrackAt(t, N), tables.lastMatchAt(t, N)}; };

    std::vector<CtcWordSpot> found;
    for (int t = N; t <= T; ++t) {
        const float here = score(t);
        const float previous = t > N ? score(t - 1) : NEG;
        const float next = t < T ? score(t + 1) : NEG;
        // The uneven comparisons report a plateau once, at its last frame: for -3, -2, -2, -4 the
        // second -2 is taken. Missing neighbours count as NEG, so the first and last frames can be
        // peaks too.
        if (previous <= here && next < here && here >= minScore) found.push_back(detection(t));
    }
    if (found.empty()) {
        int best = N;
        for (int t = N + 1; t <= T; ++t)
            if (score(t) > score(best)) best = t;
        if (score(best) >= minScore) found.push_back(detection(best));
    }
    if (!mergeOverlap) return found;

    // Merging compares each span only with the last merged one, which needs them ordered by start.
    std::stable_sort(found.begin(), found.end(),
                     [](const CtcWordSpot& a, const CtcWordSpot& b) { return a.startFrame < b.startFrame; });
    std::vector<CtcWordSpot> merged;
    for (const CtcWordSpot& next : found) {
        // Spans that merely touch are merged as well, such as 2 to 5 and 5 to 8.
        if (!merged.empty() && merged.back().endFrame >= next.startFrame) {
            CtcWordSpot& last = merged.back();
            // The start comes from the better-scoring span, the end from the later one: -1 over 2
            // to 5 with -2 over 4 to 8 becomes -1 over 2 to 8. With the scores exchanged, it
            // starts at 4.
            const int startFrame = next.score > last.score ? next.startFrame : last.startFrame;
            last = CtcWordSpot{std::max(last.score, next.score), startFrame, std::max(last.endFrame, next.endFrame)};
        } else {
            merged.push_back(next);
        }
    }
    return merged;
}

}  // namespace ossavin
