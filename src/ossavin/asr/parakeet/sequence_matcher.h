#pragma once
// Matching of token sequences under a caller-supplied equality: the longest
// suffix/prefix overlap, a bounded substring search near a window seam, and
// the longest common subsequence. Pure functions.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace ossavin {

struct SequenceMatch {
    std::int64_t leftStartIndex = 0;
    std::int64_t rightStartIndex = 0;
    std::int64_t length = 0;

    bool operator==(const SequenceMatch&) const = default;
};

struct SequenceMatcher {
    // Longest L in [2, min(P, C, maxOverlap)] such that the last L elements
    // of `previous` equal the first L of `current`.
    template <class T, class Eq>
    static std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<T>& previous,
                                                              const std::vector<T>& current, std::int64_t maxOverlap,
                                                              Eq&& matcher) {
        const auto P = static_cast<std::int64_t>(previous.size());
        const auto C = static_cast<std::int64_t>(current.size());
        if (std::min(P, maxOverlap) < 2 || std::min(C, maxOverlap) < 2) return std::nullopt;
        for (std::int64_t L = std::min({P, C, maxOverlap}); L >= 2; --L) {
            bool equal = true;
            for (std::int64_t i = 0; i < L && equal; ++i)
                equal = matcher(previous[static_cast<std::size_t>(P - L + i)], current[static_cast<std::size_t>(i)]);
            if (equal) return SequenceMatch{P - L, 0, L};
        }
        return std::nullopt;
    }

    // The longest run (length >= 2) of `current` starting at one of its
    // first `boundarySearchFrames` positions that also lies within the last
    // `maxSearchLength` elements of `previous`; ties go to the earliest start
    // in `previous`, then in `current`. None when maxSearchLength < 2.
    template <class T, class Eq>
    static std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<T>& previous,
                                                                  const std::vector<T>& current,
                                                                  std::int64_t maxSearchLength,
                                                                  std::int64_t boundarySearchFrames, Eq&& matcher) {
        const auto P = static_cast<std::int64_t>(previous.size());
        const auto C = static_cast<std::int64_t>(current.size());
        if (P < 2 || C < 2 || maxSearchLength < 2) return std::nullopt;
        const std::int64_t W = std::max<std::int64_t>(P - maxSearchLength, 0);
        for (std::int64_t L = std::min(C, maxSearchLength); L >= 2; --L)
            for (std::int64_t J = W; J <= P - L; ++J)
                for (std::int64_t K = 0; K < std::min(C - L + 1, boundarySearchFrames); ++K) {
                    bool equal = true;
                    for (std::int64_t i = 0; i < L && equal; ++i)
                        equal = matcher(previous[static_cast<std::size_t>(J + i)],
                                        current[static_cast<std::size_t>(K + i)]);
                    if (equal) return SequenceMatch{J, K, L};
                }
        return std::nullopt;
    }

    // Matches of length 1 in ascending index order; on ties the walk back
    // steps in `right`. Empty when either side is empty.
    template <class T, class Eq>
    static std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<T>& left,
                                                                   const std::vector<T>& right, Eq&& matcher) {
        const std::size_t n = left.size(), m = right.size();
        std::vector<SequenceMatch> matches;
        if (n == 0 || m == 0) return matches;
        std::vector<std::int64_t> table((n + 1) * (m + 1), 0);
        auto cell = [&](std::size_t i, std::size_t j) -> std::int64_t& { return table[i * (m + 1) + j]; };
        for (std::size_t i = 1; i <= n; ++i)
            for (std::size_t j = 1; j <= m; ++j)
                cell(i, j) = matcher(left[i - 1], right[j - 1]) ? cell(i - 1, j - 1) + 1
                                                                : std::max(cell(i - 1, j), cell(i, j - 1));
        std::size_t i = n, j = m;
        while (i >= 1 && j >= 1) {
            if (matcher(left[i - 1], right[j - 1])) {
                matches.push_back({static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1), 1});
                --i;
                --j;
            } else if (cell(i - 1, j) > cell(i, j - 1)) {
                --i;
            } else {
                --j;
            }
        }
        std::reverse(matches.begin(), matches.end());
        return matches;
    }
};

}  // namespace ossavin
