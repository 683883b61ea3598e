// Joins the token lists of two overlapping chunks so that speech heard by
// both is kept once and no word is cut in half at the seam.

#include <algorithm>
#include <string_view>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/asr/parakeet/chunk_processor.h"
#include "ossavin/asr/parakeet/sequence_matcher.h"
#include "ossavin/asr/parakeet/vocabulary_pieces.h"
#include "ossavin/shared/asr_constants.h"

namespace ossavin {

namespace {

// Token timestamps are frame numbers; multiplied by this they become seconds, the unit of the seam
// times, the overlap and the match tolerance.
constexpr double kMergeFrameSeconds = ASRConstants::secondsPerEncoderFrame;

// `index` is the token's position in the full chunk list. Matching works on positions inside the
// overlap lists, and this field leads back to the list that is spliced.
struct IndexedToken {
    std::size_t index;
    DecodedToken token;
    double start;
    double end;
};

bool inSet(const std::set<int>& ids, int id) { return ids.count(id) != 0; }

// Fallback when the chunks can't be aligned by token: left supplies what starts before the middle
// of the shared time, right the rest. With left ending at 12 s and right starting at 10 s, the cut
// is at 11 s.
std::vector<DecodedToken> mergeByMidpoint(const std::vector<DecodedToken>& left, const std::vector<DecodedToken>& right,
                                          double leftEndTime, double rightStartTime, const SpliceSafeIds& safe) {
    const double mid = (leftEndTime + rightStartTime) * 0.5;
    auto cutAt = [&](const std::vector<DecodedToken>& list) {
        // Stops at the first token at or after the midpoint, so the cut relies on the list being
        // in time order.
        std::size_t i = 0;
        while (i < list.size() && kMergeFrameSeconds * list[i].timestamp < mid) ++i;
        return i;
    };
    std::size_t cutLeft = cutAt(left), cutRight = cutAt(right);
    if (safe) {
        // Left runs on past the midpoint until a new word or punctuation begins, which finishes
        // the word being spoken there. A cut at 0 stays, as left then has no begun word to finish.
        if (cutLeft > 0 && cutLeft < left.size()) {
            while (cutLeft < left.size() && !inSet(*safe, left[cutLeft].token)) ++cutLeft;
        }
        if (cutRight < right.size()) {
            // Right skips the rest of a word whose start lies before its cut. If no splice-safe
            // token follows, the cut stays where it was rather than dropping the whole tail.
            std::size_t moved = cutRight;
            while (moved < right.size() && !inSet(*safe, right[moved].token)) ++moved;
            if (moved < right.size()) cutRight = moved;
        }
    }
    std::vector<DecodedToken> out(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(cutLeft));
    out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(cutRight), right.end());
    return out;
}

// Removes the output's last word (from its last splice-safe token on).
bool popSeamWord(std::vector<DecodedToken>& output, const std::set<int>& safe) {
    // Without a splice-safe token the output is left untouched, and the false result sends the
    // caller to its other way of closing the seam.
    for (std::size_t i = output.size(); i-- > 0;) {
        if (inSet(safe, output[i].token)) {
            output.resize(i);
            return true;
        }
    }
    return false;
}

// Splices along the matched pairs: left up to the first match, the fuller side between matches,
// then right after the last. `matches` must hold at least one pair, in rising order on both sides,
// because the first and last are read unchecked.
std::vector<DecodedToken> mergeUsingMatches(const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                            const std::vector<IndexedToken>& overlapLeft,
                                            const std::vector<IndexedToken>& overlapRight,
                                            const std::vector<DecodedToken>& left,
                                            const std::vector<DecodedToken>& right, const SpliceSafeIds& safe) {
    std::vector<std::size_t> L, R;
    for (auto [l, r] : matches) {
        L.push_back(overlapLeft[l].index);
        R.push_back(overlapRight[r].index);
    }
    auto append = [](std::vector<DecodedToken>& out, const std::vector<DecodedToken>& from, std::size_t a,
                     std::size_t b) {
        if (a < b)
            out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(a),
                       from.begin() + static_cast<std::ptrdiff_t>(b));
    };
    std::vector<DecodedToken> out;
    append(out, left, 0, L[0]);
    for (std::size_t i = 0; i < L.size(); ++i) {
        out.push_back(left[L[i]]);
        if (i + 1 < L.size()) {
            // Counts the unmatched tokens between two matches; the comparison keeps the unsigned
            // subtraction from wrapping. For left positions 4 and 7 and right positions 2 and 3
            // the gaps are 2 and 0, so left tokens 5 and 6 are kept. A tie also goes to left.
            std::size_t leftGap = L[i + 1] > L[i] + 1 ? L[i + 1] - L[i] - 1 : 0;
            std::size_t rightGap = R[i + 1] > R[i] + 1 ? R[i + 1] - R[i] - 1 : 0;
            if (leftGap < rightGap)
                append(out, right, R[i] + 1, R[i + 1]);
            else
                append(out, left, L[i] + 1, L[i + 1]);
        }
    }
    const std::size_t a = R.back() + 1;
    if (a >= right.size()) return out;
    // The right tail can be joined directly if it opens with a new word or punctuation, or if no
    // vocabulary was there to tell.
    if (!safe || inSet(*safe, right[a].token)) {
        append(out, right, a, right.size());
        return out;
    }
    // The right tail continues a word begun at or before the last match:
    // take that word whole from the right chunk when possible.
    std::optional<std::size_t> wordStart;
    // Walks back from the last matched right token, itself included, to where its word begins. If
    // right reads "trans", "crip", "tion" and the last match is "crip", this finds "trans"; the
    // output's own "trans", "crip" is then removed and right is appended from "trans".
    for (std::size_t d = R.back() + 1; d-- > 0;)
        if (inSet(*safe, right[d].token)) {
            wordStart = d;
            break;
        }
    // The order of the tests matters: `popSeamWord` alters the output, so it may run only once a
    // replacement word is known to exist in right.
    if (wordStart && popSeamWord(out, *safe)) {
        append(out, right, *wordStart, right.size());
        return out;
    }
    // Otherwise left completes its own word, and right resumes at its next splice-safe token so
    // that the word's ending isn't added twice. If right has no such token, its tail is taken from
    // `a`.
    for (std::size_t k = L.back() + 1; k < left.size() && !inSet(*safe, left[k].token); ++k) out.push_back(left[k]);
    std::size_t k = a;
    while (k < right.size() && !inSet(*safe, right[k].token)) ++k;
    append(out, right, k < right.size() ? k : a, right.size());
    return out;
}

}  // namespace

// Tries the strictest alignment first: a long unbroken run of equal tokens, then a common
// subsequence with gaps, then a cut at the midpoint. Both lists must be in time order, since their
// last and first tokens define the seam.
std::vector<DecodedToken> ChunkProcessor::mergeChunks(const std::vector<DecodedToken>& left,
                                                      const std::vector<DecodedToken>& right,
                                                      const SpliceSafeIds& spliceSafeTokenIds,
                                                      const CaseVariantIds& caseVariantIds) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    // A token is taken to fill one frame, so left ends one frame after its last timestamp. Chunks
    // that merely touch are then simply joined.
    const double leftEndTime = left.back().timestamp * kMergeFrameSeconds + kMergeFrameSeconds;
    const double rightStartTime = right.front().timestamp * kMergeFrameSeconds;
    if (leftEndTime <= rightStartTime) {
        std::vector<DecodedToken> out = left;
        out.insert(out.end(), right.begin(), right.end());
        return out;
    }
    const double overlap = overlapSeconds_;
    std::vector<IndexedToken> overlapLeft, overlapRight;
    for (std::size_t i = 0; i < left.size(); ++i) {
        double start = left[i].timestamp * kMergeFrameSeconds;
        // The candidate zone reaches one overlap length beyond the shared time on either side, so
        // tokens whose timestamps drifted between the two decodings can still be paired.
        if (start + kMergeFrameSeconds > rightStartTime - overlap)
            overlapLeft.push_back({i, left[i], start, start + kMergeFrameSeconds});
    }
    for (std::size_t i = 0; i < right.size(); ++i) {
        double start = right[i].timestamp * kMergeFrameSeconds;
        if (start < leftEndTime + overlap) overlapRight.push_back({i, right[i], start, start + kMergeFrameSeconds});
    }
    if (overlapLeft.size() < 2 || overlapRight.size() < 2)
        return mergeByMidpoint(left, right, leftEndTime, rightStartTime, spliceSafeTokenIds);

    // Equal tokens pair up only if their starts differ by less than half the overlap, for example
    // less than 1 s for 2 s. This keeps a repeated word from matching an earlier utterance of
    // itself.
    const double tolerance = overlap * 0.5;
    // Ids also count as equal if they share a canonical id, so "The" in one chunk can match "the"
    // in the other. Ids missing from the map match only themselves.
    auto sameId = [&](int a, int b) {
        if (a == b) return true;
        if (!caseVariantIds || caseVariantIds->empty()) return false;
        auto ia = caseVariantIds->find(a), ib = caseVariantIds->find(b);
        return ia != caseVariantIds->end() && ib != caseVariantIds->end() && ia->second == ib->second;
    };
    auto matches = [&](const IndexedToken& x, const IndexedToken& y) {
        return sameId(x.token.token, y.token.token) && std::abs(x.start - y.start) < tolerance;
    };

    std::vector<std::pair<std::size_t, std::size_t>> run;
    // Tries every pair of starting positions and extends each while tokens match. Only a strictly
    // longer run replaces the best one, so the earliest wins a tie.
    for (std::size_t g = 0; g < overlapLeft.size(); ++g)
        for (std::size_t j = 0; j < overlapRight.size(); ++j) {
            std::vector<std::pair<std::size_t, std::size_t>> current;
            for (std::size_t k = 0; g + k < overlapLeft.size() && j + k < overlapRight.size() &&
                                    matches(overlapLeft[g + k], overlapRight[j + k]);
                 ++k)
                current.emplace_back(g + k, j + k);
            if (current.size() > run.size()) run = std::move(current);
        }
    // The run must cover half of left's candidates, rounded down: 4 of 9. With two or three
    // candidates a single match is enough.
    const std::size_t minimumRun = overlapLeft.size() < 4 ? 1 : overlapLeft.size() / 2;
    if (!run.empty() && run.size() >= minimumRun)
        return mergeUsingMatches(run, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);

    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // A common subsequence may skip tokens that only one chunk heard, so a misheard word no longer
    // breaks the alignment. One pair is enough here.
    for (const SequenceMatch& m : SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches))
        pairs.emplace_back(static_cast<std::size_t>(m.leftStartIndex), static_cast<std::size_t>(m.rightStartIndex));
    if (!pairs.empty()) return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);
    return mergeByMidpoint(left, right, leftEndTime, rightStartTime, spliceSafeTokenIds);
}

// Ids at which a list may be cut without splitting a word. An empty vocabulary gives no set at
// all, which makes the merge skip its word handling; an empty set would instead mean that no cut
// is acceptable.
SpliceSafeIds ChunkProcessor::spliceSafeTokenIds(const Vocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    std::set<int> ids;
    for (const auto& [id, piece] : vocabulary)
        if (!piece.empty() && (pieceStartsWord(piece) || pieceIsPunctuationOrSymbols(piece))) ids.insert(id);
    return ids;
}

// Maps ids whose pieces differ only in case to one shared id. Pieces without a variant are left
// out, as plain id comparison already covers them.
CaseVariantIds ChunkProcessor::caseVariantCanonicalIds(const Vocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    std::map<std::string, std::vector<int>> groups;
    for (const auto& [id, piece] : vocabulary) groups[base::text::lowercased(piece)].push_back(id);
    std::map<int, int> canonical;
    for (auto& [key, ids] : groups) {
        if (ids.size() < 2) continue;
        std::sort(ids.begin(), ids.end());
        // After sorting, the smallest id stands in when no piece is fully lower case. With "The"
        // as 5 and "the" as 9, the loop picks 9 and both ids map to 9.
        int chosen = ids.front();
        for (int id : ids)
            if (vocabulary.at(id) == key) {
                chosen = id;  // the smallest id among exact lower-case pieces
                break;
            }
        for (int id : ids) canonical[id] = chosen;
    }
    if (canonical.empty()) return std::nullopt;
    return canonical;
}

// Raises each timestamp to at least the one before it, as already corrected: 5, 9, 7, 8 becomes 5,
// 9, 9, 9. Token order and count stay the same.
std::vector<DecodedToken> ChunkProcessor::enforceMonotonicTimestamps(std::vector<DecodedToken> tokens) {
    for (std::size_t i = 1; i < tokens.size(); ++i)
        tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
    return tokens;
}

}  // namespace ossavin
