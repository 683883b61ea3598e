/*
 * Turns decoded token ids into text, a confidence score and timings in seconds, and strips from a
 * new window the tokens that repeat the end of the previous one. These jobs are independent
 * functions that share small helpers and carry no results from one call to the next. Deduplication
 * has a fixed order: a repeated punctuation token goes first, then a suffix-prefix match is tried,
 * and a bounded substring match only when that finds nothing.
 */
#include "ossavin/asr/parakeet/token_processing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <string_view>

#include "ossavin/asr/parakeet/sequence_matcher.h"
#include "ossavin/shared/asr_constants.h"
#include "base/text/ascii.h"

namespace ossavin {

namespace {

constexpr double kTokenFrameSeconds = ASRConstants::secondsPerEncoderFrame;

std::string replaceMarkers(const std::string& text) {
    return base::text::replacingAll(text, ASRConstants::sentencePieceWordBoundary, " ");
}

struct TimedToken {
    int id;
    int timestamp;
};

std::vector<TimedToken> timed(const std::vector<int>& tokens, const std::optional<std::vector<int>>& timestamps) {
    std::vector<TimedToken> out;
    out.reserve(tokens.size());
    // Timestamps count only when there is one for each token; with a list of another length every
    // token gets -1 and matching falls back to ids alone.
    bool paired = timestamps && timestamps->size() == tokens.size();
    for (std::size_t i = 0; i < tokens.size(); ++i) out.push_back({tokens[i], paired ? (*timestamps)[i] : -1});
    return out;
}

}  // namespace

std::string convertTokensToText(const std::vector<int>& tokenIds, const Vocabulary& vocabulary) {
    if (tokenIds.empty()) return {};
    std::string joined;
    // Ids without a piece are skipped silently. Markers are replaced after joining, so "▁hel",
    // "lo", "▁you" become " hello you" and the trim takes off the leading space.
    for (int id : tokenIds) {
        auto piece = vocabulary.find(id);
        if (piece == vocabulary.end() || piece->second.empty()) continue;
        joined += piece->second;
    }
    return base::text::asciiTrimmed(replaceMarkers(joined), " \t");
}

float calculateConfidence(std::int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences,
                          const AppLogger& logger) {
    if (isEmpty) return 0.1f;
    if (tokenConfidences.empty() || static_cast<std::int64_t>(tokenConfidences.size()) != tokenCount) {
        logger.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float c : tokenConfidences) sum += c;
    float mean = sum / static_cast<float>(tokenCount);
    if (std::isnan(mean) || mean > 1.0f) mean = 1.0f;
    return std::max(mean, 0.1f);
}

int emissionDelayFrames() {
    const char* value = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (!value || !*value) return 1;
    std::string_view text(value);
    // from_chars takes no leading plus, so one is removed here; the later test then refuses "+-3",
    // which would otherwise parse as -3. Text after the number or a value outside the int range
    // also gives 1. A negative number is accepted and moves token starts later.
    if (text.front() == '+') text.remove_prefix(1);
    int parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || (value[0] == '+' && text[0] == '-'))
        return 1;
    return parsed;
}

std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                            const std::vector<float>& confidences,
                                            const std::vector<int>& tokenDurations, const Vocabulary& vocabulary) {
    std::vector<TokenTiming> timings;
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size())
        return timings;
    bool durationsGiven = !tokenDurations.empty();
    std::vector<int> durations = durationsGiven ? tokenDurations : std::vector<int>(tokenIds.size(), 0);

    struct Entry {
        int id;
        int frame;
        float confidence;
        int duration;
    };
    // A durations list shorter than the ids cuts the result to its length.
    std::size_t n = std::min(tokenIds.size(), durations.size());
    std::vector<Entry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) entries.push_back({tokenIds[i], timestamps[i], confidences[i], durations[i]});
    // Ends can depend on the following entry, so the entries must be in frame order; the stable
    // sort keeps the input order for tokens on the same frame.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.frame < b.frame; });

    const int delay = emissionDelayFrames();
    // With a delay of 1, frame 10 starts at 9 * 0.08 = 0.72 s, and frame 0 stays at 0 instead of
    // going negative.
    auto startOf = [&](const Entry& e) { return std::max(e.frame - delay, 0) * kTokenFrameSeconds; };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        double start = startOf(e);
        // A positive duration sets the end by itself: 3 frames from 0.72 s end at 0.96 s. Without
        // one the token lasts until the next start, but at least one frame, so tokens sharing a
        // frame still get 0.08 s each. The last token gets one frame.
        double end;
        if (durationsGiven && e.duration > 0)
            end = start + std::max(e.duration * kTokenFrameSeconds, kTokenFrameSeconds);
        else if (i + 1 < entries.size())
            end = std::max(startOf(entries[i + 1]), start + kTokenFrameSeconds);
        else
            end = start + kTokenFrameSeconds;
        end = std::max(end, start + 0.001);
        auto piece = vocabulary.find(e.id);
        std::string text = piece != vocabulary.end() ? piece->second : "token_" + std::to_string(e.id);
        timings.push_back(TokenTiming{replaceMarkers(text), e.id, start, end, e.confidence});
    }
    return timings;
}

DeduplicationResult removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                                 std::int64_t maxOverlap,
                                                 const std::optional<std::vector<int>>& previousTimestamps,
                                                 const std::optional<std::vector<int>>& currentTimestamps,
                                                 int frameTolerance, const std::set<int>* punctuationTokens,
                                                 int boundarySearchFrames, const AppLogger& logger) {
    // Used only when the caller passes null; an empty set from the caller switches the punctuation
    // step off.
    static const std::set<int> defaultPunctuation{7883, 7956, 8020};
    const std::set<int>& punctuation = punctuationTokens ? *punctuationTokens : defaultPunctuation;

    std::vector<int> working = current;
    std::optional<std::vector<int>> workingTimestamps = currentTimestamps;
    std::int64_t echo = 0;
    if (!previous.empty() && !working.empty() && previous.back() == working.front() &&
        punctuation.count(working.front())) {
        working.erase(working.begin());
        // Both lists must shrink together, otherwise timed() sees different lengths and ignores
        // the timestamps.
        if (workingTimestamps && !workingTimestamps->empty()) workingTimestamps->erase(workingTimestamps->begin());
        echo = 1;
    }

    auto left = timed(previous, previousTimestamps);
    auto right = timed(working, workingTimestamps);
    auto matcher = [frameTolerance](const TimedToken& a, const TimedToken& b) {
        if (a.id != b.id) return false;
        if (a.timestamp >= 0 && b.timestamp >= 0) return std::abs(a.timestamp - b.timestamp) <= frameTolerance;
        return true;
    };

    if (auto match = SequenceMatcher::findSuffixPrefixMatch(left, right, maxOverlap, matcher)) {
        logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
        // The match begins at the first working token, so a length of 2 turns 2, 3, 4 into 4. The
        // echo is added because removedCount counts from current, not from the shortened copy.
        working.erase(working.begin(), working.begin() + match->length);
        return {std::move(working), match->length + echo};
    }
    std::int64_t searchLength = std::min<std::int64_t>(static_cast<std::int64_t>(previous.size()), 15);
    if (auto match =
            SequenceMatcher::findBoundedSubstringMatch(left, right, searchLength, boundarySearchFrames, matcher)) {
        // Tokens in front of the match go as well: a match at index 2 with length 3 removes the
        // first 5.
        std::int64_t removed = match->rightStartIndex + match->length;
        logger.debug("Found duplicate sequence length=" + std::to_string(match->length) +
                     " at currStart=" + std::to_string(match->rightStartIndex) +
                     " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
        working.erase(working.begin(), working.begin() + removed);
        return {std::move(working), removed + echo};
    }
    return {std::move(working), echo};
}

}  // namespace ossavin
