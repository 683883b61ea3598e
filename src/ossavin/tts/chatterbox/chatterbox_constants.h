#pragma once
// Fixed sizes, token ids, sampling defaults and languages of the two
// Chatterbox engines, the Nano engine's output capacities, and the model
// geometries the synthesizers are built for. The geometries default to the
// published models' sizes; tests and benchmarks pass smaller ones to run
// scripted programs of the same shape.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ossavin/download/model_variant_types.h"
#include "ossavin/tts/shared/stateful_decoder_geometry.h"

namespace ossavin {

namespace ChatterboxConstants {
inline constexpr int sampleRate = 24000;
inline constexpr int samplesPerMelFrame = 480;
inline constexpr int prefillLength = 256;
inline constexpr int maxContext = 1024;
inline constexpr int hiddenSize = 1024;
inline constexpr int layerCount = 30;
inline constexpr int kvHeads = 16;
inline constexpr int headDim = 64;
inline constexpr int condLength = 34;
inline constexpr int textVocabSize = 2454;
inline constexpr int startTextToken = 255;
inline constexpr int stopTextToken = 0;
inline constexpr int startSpeechToken = 6561;
inline constexpr int stopSpeechToken = 6562;
inline constexpr int speechVocabSize = 6561;
inline constexpr int outputVocabSize = 8194;
inline constexpr int flowTokenBucket = 500;
inline constexpr int melFrameBucket = 1000;
inline constexpr int hiftHarmonics = 9;
inline constexpr float cfgWeight = 0.5f;
inline constexpr float temperature = 0.8f;
inline constexpr float repetitionPenalty = 2.0f;
inline constexpr float minP = 0.05f;
inline constexpr float topP = 1.0f;
inline constexpr int maxNewTokens = 1000;
inline constexpr std::string_view defaultLanguage = "en";
inline constexpr std::string_view defaultVoice = "default";
inline constexpr StatefulDecoderGeometry decoder{prefillLength, maxContext, layerCount, kvHeads, headDim};
// Accepted language codes, in ascending order.
const std::vector<std::string>& supportedLanguages();
// Languages of the model that need text preprocessing this front end lacks.
const std::vector<std::string>& unsupportedLanguages();
bool isSupportedLanguage(std::string_view lowercasedCode);
}  // namespace ChatterboxConstants

namespace ChatterboxNanoConstants {
inline constexpr int sampleRate = 24000;
inline constexpr int samplesPerMelFrame = 480;
inline constexpr int prefillLength = 512;
inline constexpr int maxContext = 1536;
inline constexpr int hiddenSize = 768;
inline constexpr int layerCount = 12;
inline constexpr int kvHeads = 12;
inline constexpr int headDim = 64;
inline constexpr int textVocabSize = 50276;
inline constexpr int startSpeechToken = 6561;
inline constexpr int stopSpeechToken = 6562;
inline constexpr int speechVocabSize = 6561;
inline constexpr int outputVocabSize = 6563;
inline constexpr int silenceToken = 4299;
inline constexpr int silenceTokenCount = 3;
inline constexpr int flowTokenBucket = 500;
inline constexpr int melFrameBucket = 1000;
inline constexpr int hiftHarmonics = 9;
inline constexpr float temperature = 0.8f;
inline constexpr int topK = 1000;
inline constexpr float topP = 0.95f;
inline constexpr float repetitionPenalty = 1.2f;
inline constexpr int maxNewTokens = 1000;
inline constexpr std::string_view defaultVoice = "default";
inline constexpr StatefulDecoderGeometry decoder{prefillLength, maxContext, layerCount, kvHeads, headDim};
}  // namespace ChatterboxNanoConstants

// The Nano output capacity (ChatterboxNanoOutputCapacity, standard or
// extended) sizes the flow and vocoder stages.
inline constexpr std::array<ChatterboxNanoOutputCapacity, 2> allChatterboxNanoCapacities{
    ChatterboxNanoOutputCapacity::standard, ChatterboxNanoOutputCapacity::extended};
// 500 or 1000 token positions of the flow model.
int flowTokenBucket(ChatterboxNanoOutputCapacity capacity) noexcept;
// 1000 or 2000 mel frames of the flow output and the vocoder input.
int melFrameBucket(ChatterboxNanoOutputCapacity capacity) noexcept;
// The most speech tokens one synthesis may keep: max(0, bucket - prompt - 3).
int generationBudget(ChatterboxNanoOutputCapacity capacity, int promptTokens) noexcept;

// The sizes a multilingual model set is built for. Layer buffers hold both
// guidance rows: 2 x kvHeads x maxContext x headDim values each.
struct ChatterboxGeometry : StatefulDecoderGeometry {
    ChatterboxGeometry() noexcept : StatefulDecoderGeometry(ChatterboxConstants::decoder) {}

    int hiddenSize = ChatterboxConstants::hiddenSize;
    int flowTokenBucket = ChatterboxConstants::flowTokenBucket;
    int melFrameBucket = ChatterboxConstants::melFrameBucket;

    std::int64_t layerElements() const noexcept { return 2 * sequenceElements(); }
};

// The sizes a Nano model set is built for: one sequence, so a layer buffer
// holds kvHeads x maxContext x headDim values. The buckets follow the
// capacity.
struct ChatterboxNanoGeometry : StatefulDecoderGeometry {
    ChatterboxNanoGeometry() noexcept : StatefulDecoderGeometry(ChatterboxNanoConstants::decoder) {}

    int hiddenSize = ChatterboxNanoConstants::hiddenSize;
    int flowTokenBucket = ChatterboxNanoConstants::flowTokenBucket;
    int melFrameBucket = ChatterboxNanoConstants::melFrameBucket;

    static ChatterboxNanoGeometry forCapacity(ChatterboxNanoOutputCapacity capacity) noexcept;
    std::int64_t layerElements() const noexcept { return sequenceElements(); }
};

}  // namespace ossavin
