#pragma once
// One chunk of Inflect phonemes to 24 kHz mono samples.
//
// InflectSymbols maps a phoneme string, code point by code point, to the
// model's 178 symbol ids and puts the blank 0 around and between them.
// InflectSynthesizer runs the encoder once on a 512-symbol window
//   tokens int32 [1, 512], x_mask fp32 [1, 1, 512]
//     -> m_p, logs_p [1, C, 512] (C = 192 micro, 128 nano), logw [1, 1, 512]
// turns each log-duration into ceil(exp(logw) / speed) frames, draws the
// latent z_p [1, C, B] = m_p + noiseScale · ε · exp(logs_p) frame by frame
// from a seeded generator, and runs the synthesizer of the smallest frame
// bucket B that holds the T frames
//   z_p fp32 [1, C, B], y_mask fp32 [1, 1, B] -> audio (≥ T × 256 samples)
// then cuts the waveform to T × 256 samples, fades 5 ms at each end and
// clamps to [−1, 1] (NaN to −1).
//
// Refused before any model runs: no ids or more than 512, a speed that is
// not above 0, a noise scale that is not finite. Refused before any latent
// is allocated: a log-duration that is not a number (predictionFailed), a
// duration that is infinite or makes more than 2048 frames in all
// (durationOverflow), encoder outputs with fewer values than the layout
// needs (predictionFailed).
//
// An immutable value; calls may overlap.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ossavin/tts/inflect/inflect_model_store.h"

namespace ossavin {

namespace InflectSymbols {
// "_", the 16 punctuation characters, A–Z, a–z, then the 109 IPA code
// points: 178 code points.
const std::vector<char32_t>& symbols();
// The ids of the text's code points; unknown ones skipped. The apostrophe,
// listed twice, maps to its later index 176.
std::vector<std::int32_t> sequence(std::string_view phonemes);
// 0 before, between and after the ids: 2n + 1 entries.
std::vector<std::int32_t> intersperse(std::span<const std::int32_t> ids);
}  // namespace InflectSymbols

// SplitMix64 draws, uniforms ((z >> 40) + 1) / 2^24 in (0, 1], normals by
// Box–Muller in pairs (cosine first, sine on the next request). The seed 0
// stands for 0x9E3779B97F4A7C15.
class InflectNoise {
public:
    explicit InflectNoise(std::uint64_t seed) noexcept;
    float nextNormal() noexcept;

private:
    float nextUniform() noexcept;
    std::uint64_t state_;
    bool hasSpare_ = false;
    float spare_ = 0.0f;
};

class InflectSynthesizer {
public:
    InflectSynthesizer(std::shared_ptr<InflectModelStore> store, InflectVariant variant);

    std::vector<float> synthesize(std::span<const std::int32_t> tokens, float noiseScale, float speed,
                                  std::uint64_t noiseSeed) const;

    // Both ends multiplied by i / L over L = 120 samples (N / 2 below 240).
    static void edgeFade(std::vector<float>& samples) noexcept;

private:
    std::shared_ptr<InflectModelStore> store_;
    InflectVariant variant_;
};

}  // namespace ossavin
