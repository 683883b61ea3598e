#pragma once
// Fixed numbers of the SenseVoice model family and its three published
// encoder precisions.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ossavin {

namespace SenseVoiceConfig {
inline constexpr int sampleRate = 16000;
inline constexpr float waveformScale = 32768.0f;
inline constexpr std::int64_t featureDim = 560;
inline constexpr std::array<std::int64_t, 5> buckets{128, 256, 512, 1024, 1800};
// The most feature frames one encoder pass transcribes.
inline constexpr std::int64_t maxFrames = 1800;
// Output positions the encoder adds in front of the audio frames.
inline constexpr std::int64_t numQueryTokens = 4;
inline constexpr int blankId = 0;
inline constexpr std::int32_t defaultLanguage = 0;
inline constexpr std::int32_t defaultTextNorm = 15;
// One feature frame covers 60 ms of audio.
inline constexpr std::int64_t featureFrameSamples = 960;
// Longer audio is transcribed in windows of at most this many samples
// (108 s: 1800 feature frames), cut in the quietest of their last 3 s.
inline constexpr std::int64_t windowSamples = maxFrames * featureFrameSamples;
inline constexpr std::int64_t windowSearchSamples = 3 * sampleRate;

// The smallest bucket holding the frames; 1800 beyond every bucket.
std::int64_t pickBucket(std::int64_t frames) noexcept;
}  // namespace SenseVoiceConfig

enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

std::string_view toString(SenseVoiceEncoderPrecision precision) noexcept;
// Exact, case-sensitive match of "fp16", "int8" or "fp32".
std::optional<SenseVoiceEncoderPrecision> senseVoicePrecisionFromRawValue(std::string_view raw) noexcept;

}  // namespace ossavin
