#pragma once
// Joins the token streams of two overlapping audio windows decoded on their
// own (the encoder-decoder recognisers cut long audio into windows that
// share a stretch of audio, so both windows transcribe that stretch).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ossavin {

struct TokenStreamMergeOptions {
    // Tokens compared at the end of the prefix and at the start of the suffix.
    std::size_t windowTokens = 32;
    // A common run at least this long is trusted as the seam.
    std::size_t minMatch = 4;
    // Share of the suffix window's audio that the previous window also
    // covered (overlap length / suffix window length), from 0 to 1.
    double suffixOverlapFraction = 0.0;
};

// The prefix followed by the suffix without its copy of the overlap.
//
// The seam is the longest run of tokens common to the prefix's last
// `windowTokens` and the suffix's first `windowTokens` (the first one found,
// scanning the prefix's tail then the suffix's head in ascending order);
// with `minMatch` tokens or more, the suffix is cut just after it. A shorter
// run of at least two tokens is still taken when it ends inside the suffix's
// share of the overlap (plus `minMatch` tokens of slack, since tokens are not
// spread evenly in time). Otherwise the suffix's tokens that fall inside the
// overlap by time are dropped, counting tokens as evenly spread over the
// suffix window: round(suffix size × suffixOverlapFraction). The overlap's
// words therefore never appear twice.
std::vector<std::int32_t> mergeTokenStreams(std::span<const std::int32_t> prefix, std::span<const std::int32_t> suffix,
                                            const TokenStreamMergeOptions& options);

}  // namespace ossavin
