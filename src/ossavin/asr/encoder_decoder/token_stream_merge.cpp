/*
 * Finds the longest token run shared by the end of one stream and the start of the next, derives
 * from it how many leading suffix tokens to drop, and appends the rest. The prefix is kept whole,
 * even when the run ends before its last token.
 */
#include "ossavin/asr/encoder_decoder/token_stream_merge.h"

#include <algorithm>
#include <cmath>

namespace ossavin {

namespace {

struct CommonRun {
    std::size_t length = 0;
    std::size_t headEnd = 0;  // position in the head just after the run
};

CommonRun longestCommonRun(std::span<const std::int32_t> tail, std::span<const std::int32_t> head) {
    CommonRun best;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        for (std::size_t j = 0; j < head.size(); ++j) {
            std::size_t k = 0;
            while (i + k < tail.size() && j + k < head.size() && tail[i + k] == head[j + k]) ++k;
            if (k > best.length) best = {k, j + k};
        }
    }
    return best;
}

}  // namespace

std::vector<std::int32_t> mergeTokenStreams(std::span<const std::int32_t> prefix, std::span<const std::int32_t> suffix,
                                            const TokenStreamMergeOptions& options) {
    if (prefix.empty()) return {suffix.begin(), suffix.end()};
    if (suffix.empty()) return {prefix.begin(), prefix.end()};

    const std::size_t tailSize = std::min(options.windowTokens, prefix.size());
    const std::size_t headSize = std::min(options.windowTokens, suffix.size());
    const CommonRun run = longestCommonRun(prefix.subspan(prefix.size() - tailSize), suffix.first(headSize));

    // A NaN or infinite fraction counts as no overlap, which also keeps lround within range.
    const double fraction =
        std::isfinite(options.suffixOverlapFraction) ? std::clamp(options.suffixOverlapFraction, 0.0, 1.0) : 0.0;
    const auto overlapTokens =
        std::min(suffix.size(), static_cast<std::size_t>(std::lround(static_cast<double>(suffix.size()) * fraction)));

    // With 20 suffix tokens, a fraction of 0.25 and minMatch 4, the estimate is 5 tokens. A run of
    // two ending at position 9 still sets the cut; one ending at 10 does not, and 5 tokens are
    // dropped.
    std::size_t drop = overlapTokens;
    if (run.length >= options.minMatch && run.length > 0)
        drop = run.headEnd;
    else if (run.length >= 2 && run.headEnd <= overlapTokens + options.minMatch)
        drop = run.headEnd;

    std::vector<std::int32_t> merged(prefix.begin(), prefix.end());
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(drop), suffix.end());
    return merged;
}

}  // namespace ossavin
