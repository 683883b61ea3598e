#pragma once
// Random draws and token samplers of the two Chatterbox engines. Every draw
// comes from the call's SplitMix64 in a fixed order, so equal seeds give
// equal tokens. Each sampler advances the generator exactly once.
//
// Scores that hold NaN, or whose softmax sum is not finite and positive,
// fail the call with ChatterboxError::processingFailed: a broken model must
// not turn into the same token drawn again and again.

#include <span>
#include <vector>

#include "ossavin/tts/shared/split_mix64.h"

namespace ossavin::ChatterboxSampling {

// u = (x >> 11) * 2^-53 for the next output x: a double in [0, 1).
double unit(SplitMix64& rng) noexcept;
// sqrt(-2 ln(max(u1, 1e-12))) * cos(2 pi u2) over two unit values, as a float.
float gaussian(SplitMix64& rng) noexcept;
// Fills every value with a Gaussian draw, in order.
void fillGaussian(std::span<float> values, SplitMix64& rng) noexcept;

// The multilingual sampler: repetition penalty, temperature, softmax,
// min-p, top-p, then one draw. `generated` is the token history.
int sampleMultilingual(std::span<float> logits, const std::vector<int>& generated, float temperature,
                       float repetitionPenalty, float minP, float topP, SplitMix64& rng);

// The Nano sampler: temperature, top-k, top-p, repetition penalty (last, on
// scores already scaled and cut), then one draw.
int sampleNano(std::span<float> logits, const std::vector<int>& generated, float temperature, int topK, float topP,
               float repetitionPenalty, SplitMix64& rng);

}  // namespace ossavin::ChatterboxSampling
