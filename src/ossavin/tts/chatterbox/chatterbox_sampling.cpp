/*
 * Picks a token by turning scores into weights and subtracting these from a random threshold until
 * it is used up. Both samplers take their random value before looking at the scores, so neither
 * the settings nor the scores change how far the generator moves. Both edit the caller's scores in
 * place, so these must be refilled before another draw. The multilingual sampler penalizes first
 * and then filters normalized probabilities; the Nano sampler filters the scores themselves and
 * penalizes what is left.
 */
#include "ossavin/tts/chatterbox/chatterbox_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include "ossavin/tts/chatterbox/chatterbox_error.h"

namespace ossavin::ChatterboxSampling {

namespace {

// Marks a removed score: softmaxWeights gives it weight 0, and drawIndex passes over weights of 0.
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// Has to run before the softmax, where a NaN fails every comparison and would quietly get weight
// 0.
void requireNoNaN(std::span<const float> scores) {
    for (float v : scores)
        if (std::isnan(v)) throw ChatterboxError::processingFailed("model scores hold NaN");
}

// The sum is 0 when every score is minus infinity, and NaN when one is plus infinity, since
// infinity minus itself is NaN.
void requireUsableSum(float sum) {
    if (!std::isfinite(sum) || !(sum > 0.0f))
        throw ChatterboxError::processingFailed("softmax sum of the model scores is not finite and positive");
}

// Each distinct history id once; ids outside the scores are skipped.
std::set<int> distinctIds(const std::vector<int>& generated, std::size_t count) {
    std::set<int> ids;
    for (int id : generated)
        if (id >= 0 && static_cast<std::size_t>(id) < count) ids.insert(id);
    return ids;
}

float largestScore(std::span<const float> scores) {
    float m = kNegativeInfinity;
    for (float v : scores)
        if (v > m) m = v;
    return m;
}

// Weights exp(score - max) for scores above -inf, 0 for the others, and their
// sum in index order.
float softmaxWeights(std::span<const float> scores, std::vector<float>& weights) {
    // Subtracting the largest score makes the top weight 1 and keeps exp from overflowing: scores
    // 100 and 99 give 1 and about 0.37, while exp(100) does not fit a float.
    const float m = largestScore(scores);
    weights.assign(scores.size(), 0.0f);
    float sum = 0.0f;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] > kNegativeInfinity) weights[i] = std::exp(scores[i] - m);
        sum += weights[i];
    }
    return sum;
}

// Indices by weight, largest first, equal weights in ascending index order.
std::vector<std::size_t> orderByWeight(const std::vector<float>& weights) {
    std::vector<std::size_t> order(weights.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
    return order;
}

// Subtracts positive weights from r in ascending order; the index where r
// reaches 0, else the last positive index, else 0.
int drawIndex(const std::vector<float>& weights, float r) {
    int lastPositive = -1;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        // Skipping zero weights keeps a removed index from being returned when r starts at 0. With
        // weights 0.5, 0, 0.5 and r = 0.7, r falls to 0.2 at index 0 and below 0 at index 2, which
        // is the result.
        if (!(weights[i] > 0.0f)) continue;
        lastPositive = static_cast<int>(i);
        r -= weights[i];
        if (r <= 0.0f) return static_cast<int>(i);
    }
    // Rounding can leave r slightly above 0 after the last weight.
    return lastPositive >= 0 ? lastPositive : 0;
}

}  // namespace

double unit(SplitMix64& rng) noexcept { return rng.nextUnit(); }

float gaussian(SplitMix64& rng) noexcept {
    // Two statements fix which draw is u1; within one expression the order of the calls would be
    // open. The floor on u1 keeps the logarithm finite and limits the result to about 7.4 in size.
    const double u1 = unit(rng);
    const double u2 = unit(rng);
    return static_cast<float>(std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(2.0 * M_PI * u2));
}

void fillGaussian(std::span<float> values, SplitMix64& rng) noexcept {
    for (float& v : values) v = gaussian(rng);
}

int sampleMultilingual(std::span<float> logits, const std::vector<int>& generated, float temperature,
                       float repetitionPenalty, float minP, float topP, SplitMix64& rng) {
    const float u = static_cast<float>(unit(rng));
    requireNoNaN(logits);
    if (repetitionPenalty != 1.0f)
        for (int id : distinctIds(generated, logits.size())) {
            float& v = logits[static_cast<std::size_t>(id)];
            // A penalty above 1 lowers the score on either side of zero: with 2, a score of 4
            // becomes 2 and -4 becomes -8. Dividing a negative score would raise it instead.
            v = v < 0.0f ? v * repetitionPenalty : v / repetitionPenalty;
        }
    if (temperature != 1.0f) {
        // The floor turns a temperature of 0 or below into a nearly greedy choice, with no
        // division by zero and no reversed order.
        const float t = temperature <= 1e-6f ? 1e-6f : temperature;
        const float scale = 1.0f / t;
        for (float& v : logits) v *= scale;
    }
    std::vector<float> p;
    const float sum = softmaxWeights(logits, p);
    // Must come before the sum check, because an empty input sums to 0 and would throw.
    if (logits.empty()) return 0;
    requireUsableSum(sum);
    for (float& v : p) v /= sum;
    if (minP > 0.0f) {
        float pmax = 0.0f;
        for (float v : p) pmax = std::max(pmax, v);
        float kept = 0.0f;
        for (float& v : p) {
            // The limit is relative to the best token: with pmax = 0.5 and minP = 0.1, anything
            // under 0.05 goes. The rest is rescaled so that top-p measures shares of what remains.
            if (v < minP * pmax) v = 0.0f;
            kept += v;
        }
        requireUsableSum(kept);
        for (float& v : p) v /= kept;
    }
    if (topP < 1.0f) {
        float mass = 0.0f;
        bool cut = false;
        for (std::size_t i : orderByWeight(p)) {
            if (cut) {
                p[i] = 0.0f;
                continue;
            }
            // The token that crosses the limit is kept, so at least one survives. Probabilities
            // 0.5, 0.3, 0.2 with topP = 0.7 keep the first two, mass 0.8, which become 0.625 and
            // 0.375.
            mass += p[i];
            if (mass >= topP) cut = true;
        }
        requireUsableSum(mass);
        for (float& v : p) v /= mass;
    }
    return drawIndex(p, u);
}

int sampleNano(std::span<float> logits, const std::vector<int>& generated, float temperature, int topK, float topP,
               float repetitionPenalty, SplitMix64& rng) {
    const double u = unit(rng);
    requireNoNaN(logits);
    const std::size_t n = logits.size();
    // Unlike in the multilingual sampler, a temperature of 0 or below leaves the scores unscaled.
    if (temperature > 0.0f && temperature != 1.0f) {
        const float scale = 1.0f / temperature;
        for (float& v : logits) v *= scale;
    }
    if (topK >= 1 && static_cast<std::size_t>(topK) < n) {
        std::vector<float> sorted(logits.begin(), logits.end());
        std::stable_sort(sorted.begin(), sorted.end(), std::greater<float>());
        // Scores equal to the threshold all stay, so more than topK can remain: 5, 3, 3, 1 with
        // topK = 2 keeps three.
        const float threshold = sorted[static_cast<std::size_t>(topK) - 1];
        for (float& v : logits)
            if (v < threshold) v = kNegativeInfinity;
    }
    std::vector<float> w;
    if (topP < 1.0f) {
        const float s = softmaxWeights(logits, w);
        requireUsableSum(s);
        float total = 0.0f;
        bool cut = false;
        for (std::size_t i : orderByWeight(w)) {
            if (cut) {
                logits[i] = kNegativeInfinity;
                continue;
            }
            total += w[i] / s;
            if (total >= topP) cut = true;
        }
    }
    if (repetitionPenalty != 1.0f)
        for (int id : distinctIds(generated, n)) {
            float& v = logits[static_cast<std::size_t>(id)];
            // Removed entries are left at minus infinity, so the penalty cannot bring one back.
            if (std::isfinite(v)) v = v >= 0.0f ? v / repetitionPenalty : v * repetitionPenalty;
        }
    // The weights are rebuilt because the cuts and the penalty may have changed the scores, even
    // the largest one.
    const float s = softmaxWeights(logits, w);
    if (n == 0) return 0;
    requireUsableSum(s);
    // These weights are not normalized, so the unit value is stretched to their sum instead.
    return drawIndex(w, s * static_cast<float>(u));
}

}  // namespace ossavin::ChatterboxSampling
