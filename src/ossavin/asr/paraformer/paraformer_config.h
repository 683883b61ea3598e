#pragma once
// Fixed numbers of the Paraformer model family and its two published
// weight precisions.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ossavin {

namespace ParaformerConfig {
inline constexpr int sampleRate = 16000;
inline constexpr float waveformScale = 32768.0f;
inline constexpr std::int64_t featureDim = 560;
inline constexpr std::int64_t encoderDim = 512;
inline constexpr std::array<std::int64_t, 5> encoderBuckets{128, 256, 512, 1024, 1800};
// Encoder rows the decoder accepts: the most feature frames one pass decodes.
inline constexpr std::int64_t decoderEncFrames = 512;
inline constexpr std::int64_t decoderMaxTokens = 128;
inline constexpr int blankId = 0;
inline constexpr int sosId = 1;
inline constexpr int eosId = 2;
inline constexpr float cifThreshold = 1.0f;
inline constexpr float cifTailThreshold = 0.45f;
// One feature frame covers 60 ms of audio (three 20 ms timing steps).
inline constexpr std::int64_t featureFrameSamples = 960;
// Longer audio is transcribed in windows of at most this many samples
// (30.72 s: 512 feature frames), cut in the quietest of their last 3 s.
inline constexpr std::int64_t windowSamples = decoderEncFrames * featureFrameSamples;
inline constexpr std::int64_t windowSearchSamples = 3 * sampleRate;

// The smallest bucket holding the frames; 1800 beyond every bucket.
std::int64_t pickEncoderBucket(std::int64_t frames) noexcept;
}  // namespace ParaformerConfig

enum class ParaformerPrecision { fp16, int8 };

std::string_view toString(ParaformerPrecision precision) noexcept;
// Exact, case-sensitive match of "fp16" or "int8".
std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view raw) noexcept;

}  // namespace ossavin
