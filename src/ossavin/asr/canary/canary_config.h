#pragma once
// Fixed constants of the Canary encoder-decoder model family: window
// geometry, encoder size, decoder length and special tokens.

#include <array>
#include <cstdint>

namespace ossavin::CanaryConfig {

inline constexpr int sampleRate = 16000;
// One window: 15 s of samples.
inline constexpr int maxSamples = 240000;
inline constexpr double chunkOverlapSeconds = 3.0;
inline constexpr int chunkOverlapSamples = 48000;
// Consecutive windows start this many samples apart.
inline constexpr int windowStride = maxSamples - chunkOverlapSamples;
inline constexpr int melDim = 128;
inline constexpr int melFrames = 1501;
inline constexpr int encoderHidden = 1024;
inline constexpr int encoderFrames = 188;
// Decoder positions (prompt included) when the decoder does not declare them.
inline constexpr int maxDecoderSteps = 128;
// Most decoder positions accepted from a model's declared input shape; the
// decoder reruns the whole sequence per step, so more would only cost time.
inline constexpr int maxDeclaredDecoderSteps = 4096;
inline constexpr int vocabSize = 16384;
inline constexpr std::int32_t eosId = 3;
inline constexpr std::int32_t padId = 2;
inline constexpr std::int32_t bosId = 4;
// English transcription with punctuation and capitalisation.
inline constexpr std::array<std::int32_t, 10> promptEnTranscribePnc{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};

}  // namespace ossavin::CanaryConfig
