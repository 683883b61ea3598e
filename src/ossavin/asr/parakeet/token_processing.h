#pragma once
// From decoded tokens to results: text assembly, utterance confidence, token
// timings (encoder frames of 0.08 s to seconds) and the removal of tokens a
// new window repeats from the previous one.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

// Pieces of the known ids joined, "▁" as a space, spaces and tabs trimmed.
std::string convertTokensToText(const std::vector<int>& tokenIds, const Vocabulary& vocabulary);

// 0.1 for an empty result; 0.5 (with a warning) when the confidences do not
// match the token count; otherwise the mean limited to [0.1, 1] (NaN -> 1).
float calculateConfidence(std::int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences,
                          const AppLogger& logger);

// The emission delay in frames from TDT_EMISSION_DELAY_FRAMES (default 1).
int emissionDelayFrames();

std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                            const std::vector<float>& confidences,
                                            const std::vector<int>& tokenDurations, const Vocabulary& vocabulary);

struct DeduplicationResult {
    std::vector<int> deduped;
    std::int64_t removedCount = 0;  // leading tokens removed from `current`
};

// Frames of both sides are global; -1 (or no list) matches any frame.
DeduplicationResult removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                                 std::int64_t maxOverlap,
                                                 const std::optional<std::vector<int>>& previousTimestamps,
                                                 const std::optional<std::vector<int>>& currentTimestamps,
                                                 int frameTolerance, const std::set<int>* punctuationTokens,
                                                 int boundarySearchFrames, const AppLogger& logger);

}  // namespace ossavin
