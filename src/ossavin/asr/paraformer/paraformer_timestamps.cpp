/*
 * Turns decoded pieces, CIF firing weights and the audio into timed segments. align() drives the
 * other functions: it spreads the weights over a 20 ms grid, rescales them when the firings don't
 * match the piece count, then walks the tokens in order and looks for voiced runs in a smoothed
 * loudness envelope. Each token's search begins at the previous token's end, so the order of that
 * loop matters. A last pass joins split words. Nothing is kept between calls.
 */
#include "ossavin/asr/paraformer/paraformer_timestamps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ossavin/shared/asr_constants.h"

namespace ossavin {

namespace {

constexpr int kUpsampling = 3;
constexpr double kGridStep = 0.02;
constexpr float kTailWeight = 0.45f;
// Slightly below 1 so that rounding in the float sum can't hold back a firing whose exact sum is
// 1.
constexpr float kFireThreshold = 0.9999f;
constexpr float kMinimumWeightSum = 0.000001f;
constexpr double kSampleRate = 16000.0;
constexpr double kHop = 0.01;
constexpr int kSmoothingWindow = 3;
constexpr float kNoisePercentile = 0.1f;
constexpr float kVoicingFactor = 2.5f;
constexpr float kThresholdFloor = 0.0001f;
constexpr float kDefaultMedianInterval = 0.3f;
constexpr double kLastTokenMinimumSpan = 0.4;
constexpr double kSearchStretch = 1.5;
constexpr double kSearchSlack = 0.15;
constexpr std::int64_t kShortestVoicedRun = 3;
constexpr double kShortestFallbackSpan = 0.1;

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void dropLeadingWordStart(std::string& text) {
    if (text.starts_with(ASRConstants::sentencePieceWordBoundary))
        text.erase(0, ASRConstants::sentencePieceWordBoundary.size());
}

// Converts to an integer without the undefined behaviour of casting an out-of-range double. NaN
// fails both comparisons and gives 0, as do huge negative values; huge positive ones give half the
// maximum, which can still be doubled without overflow.
std::int64_t truncated(double value) {
    if (!(value > -9e18 && value < 9e18)) return value > 0 ? std::numeric_limits<std::int64_t>::max() / 2 : 0;
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::vector<int> ParaformerTimestamps::cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold) {
    std::vector<int> fired;
    float sum = 0.0f;
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        sum += alphas[i];
        if (sum >= threshold) {
            fired.push_back(static_cast<int>(i));
            // Takes off 1 rather than resetting, so the excess counts towards the next firing.
            // With threshold 1, the weights 0.5, 0.6, 0.4, 0.6 fire at positions 1 and 3. A weight
            // above 2 still fires only once at its position.
            sum -= 1.0f;
        }
    }
    return fired;
}

std::vector<float> ParaformerTimestamps::energyEnvelope(std::span<const float> audio, double sampleRate,
                                                        double hopSec) {
    // At 16 kHz and 0.01 s a hop is 160 samples. The lower bound of 1 keeps the divisions below
    // valid. Samples after the last whole hop are ignored: 1000 samples give 6 values and leave
    // out 40.
    const auto hop = std::max<std::int64_t>(truncated(sampleRate * hopSec), 1);
    const auto count = static_cast<std::int64_t>(audio.size());
    if (hop >= count) return {};
    std::vector<float> envelope(static_cast<std::size_t>(count / hop));
    for (std::size_t h = 0; h < envelope.size(); ++h) {
        float squares = 0.0f;
        const float* samples = audio.data() + static_cast<std::int64_t>(h) * hop;
        for (std::int64_t i = 0; i < hop; ++i) squares += samples[i] * samples[i];
        envelope[h] = std::sqrt(squares / static_cast<float>(hop));
    }
    return envelope;
}

std::vector<float> ParaformerTimestamps::smooth(const std::vector<float>& values, int window) {
    const auto length = static_cast<std::int64_t>(values.size());
    if (window < 2 || window >= length) return values;
    const std::int64_t half = window / 2;
    std::vector<float> result(values.size());
    for (std::int64_t i = 0; i < length; ++i) {
        const std::int64_t from = std::max<std::int64_t>(i - half, 0);
        const std::int64_t to = std::min<std::int64_t>(i + half, length - 1);
        float sum = 0.0f;
        for (std::int64_t j = from; j <= to; ++j) sum += values[static_cast<std::size_t>(j)];
        // Divides by the number of values actually summed, so the ends aren't pulled towards zero.
        // With window 3, the values 0, 3, 6, 9 become 1.5, 3, 6, 7.5.
        result[static_cast<std::size_t>(i)] = sum / static_cast<float>(to - from + 1);
    }
    return result;
}

// Takes the list by value because it sorts it. There is no interpolation: for four values and q =
// 0.5 the position 1.5 is cut to 1, which picks the lower of the two middle values.
float ParaformerTimestamps::percentile(std::vector<float> values, float q) {
    if (values.empty()) return 0.0f;
    // NaN (from audio holding NaN) sorts after every number: a plain `<`
    // is no ordering over NaN and would let the sort run out of bounds.
    std::sort(values.begin(), values.end(),
              [](float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
    const float position = q * static_cast<float>(values.size() - 1);
    const auto last = static_cast<std::int64_t>(values.size()) - 1;
    const std::int64_t index = std::clamp<std::int64_t>(std::isfinite(position) ? truncated(position) : 0, 0, last);
    return values[static_cast<std::size_t>(index)];
}

std::vector<TimestampedSegment> ParaformerTimestamps::align(const std::vector<std::string>& pieces,
                                                            const std::vector<float>& alphas,
                                                            std::span<const float> audio) {
    if (pieces.empty()) return {};

    std::vector<float> timing;
    timing.reserve(alphas.size() * kUpsampling + 1);
    // Repeating each weight triples the sum, so the first count usually overshoots and the
    // rescaling below brings it back.
    for (const float weight : alphas) timing.insert(timing.end(), kUpsampling, weight);
    timing.push_back(kTailWeight);

    // One firing more than there are pieces: the extra one closes the last token.
    const auto wanted = pieces.size() + 1;
    std::vector<int> fired = cifWoHiddenFireIndices(timing, kFireThreshold);
    if (fired.size() != wanted) {
        float sum = 0.0f;
        for (const float weight : timing) sum += weight;
        // Makes the weights add up to the wanted count. Two pieces with weights 1, 1 give a grid
        // sum of 6.45 with the tail, hence a scale of 3 / 6.45, about 0.465; the firings then fall
        // at positions 2, 4 and 6, or 0.04, 0.08 and 0.12 s. The lower bound avoids dividing by
        // zero.
        const float scale = static_cast<float>(wanted) / std::max(sum, kMinimumWeightSum);
        for (float& weight : timing) weight *= scale;
        fired = cifWoHiddenFireIndices(timing, kFireThreshold);
    }
    if (fired.size() < 2) return {};

    std::vector<double> times;
    for (const int position : fired) times.push_back(position * kGridStep);
    const double duration = static_cast<double>(audio.size()) / kSampleRate;

    const auto envelope = smooth(energyEnvelope(audio, kSampleRate, kHop), kSmoothingWindow);
    // Voiced means louder than 2.5 times the quiet level, taken as the 10th percentile: a level of
    // 0.01 gives 0.025. The floor keeps the threshold above zero when that level is digital
    // silence.
    const float threshold = envelope.empty()
                                ? kThresholdFloor
                                : std::max(kVoicingFactor * percentile(envelope, kNoisePercentile), kThresholdFloor);

    // Rescaling doesn't guarantee the exact number of firings, so both lists bound the loop.
    // Pieces beyond the count get no segment.
    const std::size_t count = std::min(times.size() - 1, pieces.size());
    float median = kDefaultMedianInterval;
    if (count >= 2) {
        std::vector<float> intervals;
        for (std::size_t i = 0; i + 1 < count; ++i) intervals.push_back(static_cast<float>(times[i + 1] - times[i]));
        median = percentile(intervals, 0.5f);
    }
    const double typicalSpan = 2.0 * static_cast<double>(median);

    struct Rough {
        std::string text;
        double start, end;
    };
    std::vector<Rough> rough;
    double previousEnd = 0;
    const auto envelopeLength = static_cast<std::int64_t>(envelope.size());
    for (std::size_t k = 0; k < count; ++k) {
        const double t = times[k];
        // The last token doesn't use the closing firing but twice the median interval, at least
        // 0.4 s and no more than the audio left. A single token has no intervals, so the default
        // of 0.3 s gives 0.6 s.
        const double gap =
            k + 1 < count ? times[k + 1] - t : std::min(duration - t, std::max(typicalSpan, kLastTokenMinimumSpan));
        // Looks past the expected end, since speech may lag behind the firing: t = 1.0 s with a
        // gap of 0.2 s searches up to 1.45 s.
        const double searchEnd = std::min(t + kSearchStretch * gap + kSearchSlack, duration);

        bool found = false;
        double start = 0, end = 0;
        if (!envelope.empty() && previousEnd < searchEnd) {
            const std::int64_t first = std::max<std::int64_t>(truncated(previousEnd / kHop), 0);
            if (first < envelopeLength) {
                const std::int64_t last = std::min(std::max(truncated(searchEnd / kHop), first), envelopeLength - 1);
                // Doubled so that it compares with i + j, twice the run's midpoint, in whole
                // numbers. For a firing at hop 100, a run over hops 100 to 105 has distance 5,
                // meaning 2.5 hops.
                const std::int64_t target = 2 * truncated(t / kHop);
                std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
                for (std::int64_t i = first; i <= last;) {
                    // Negated so that NaN in the value or the threshold counts as unvoiced and the
                    // scan still moves on.
                    if (!(envelope[static_cast<std::size_t>(i)] > threshold)) {
                        ++i;
                        continue;
                    }
                    std::int64_t j = i;
                    while (j + 1 <= last && envelope[static_cast<std::size_t>(j + 1)] > threshold) ++j;
                    if (j - i + 1 >= kShortestVoicedRun) {
                        const std::int64_t distance = std::abs(i + j - target);
                        // Strict, so of two equally near runs the earlier one wins.
                        if (distance < bestDistance) {
                            bestDistance = distance;
                            start = static_cast<double>(i) * kHop;
                            end = static_cast<double>(j) * kHop;
                            found = true;
                        }
                    }
                    i = j + 1;
                }
            }
        }
        // With no usable run the token follows directly on the previous one for its gap, or for
        // 0.1 s if the gap is shorter or negative, cut off at the end of the audio.
        if (!found) {
            start = previousEnd;
            end = gap > kShortestFallbackSpan ? std::min(previousEnd + gap, duration)
                                              : std::min(previousEnd + kShortestFallbackSpan, duration);
        }
        rough.push_back({pieces[k], start, end});
        previousEnd = end;
    }

    std::vector<TimestampedSegment> segments;
    for (std::size_t i = 0; i < rough.size(); ++i) {
        std::string text = rough[i].text;
        const double start = rough[i].start;
        double end = rough[i].end;
        // Takes in following pieces while the text ends in the marker, advancing the outer index
        // so they aren't emitted again: "hel@@" and "lo" give "hello" with the first start and the
        // last end. A marker on the final piece is just removed.
        while (endsWith(text, "@@")) {
            text.erase(text.size() - 2);
            if (i + 1 >= rough.size()) break;
            ++i;
            std::string next = rough[i].text;
            dropLeadingWordStart(next);
            text += next;
            end = rough[i].end;
        }
        dropLeadingWordStart(text);
        // A piece holding nothing but a marker leaves empty text and gives no segment.
        if (!text.empty()) segments.push_back({std::max(start, 0.0), end, std::move(text)});
    }
    return segments;
}

}  // namespace ossavin
