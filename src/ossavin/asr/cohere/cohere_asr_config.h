#pragma once
// Fixed constants of the Cohere encoder-decoder model family: audio window,
// model sizes, front-end settings, special tokens and the fourteen languages
// with their decoder prompts.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ossavin::CohereAsrConfig {

inline constexpr int sampleRate = 16000;
inline constexpr float maxAudioSeconds = 35.0f;
inline constexpr int maxSamples = 560000;
inline constexpr float chunkOverlapSeconds = 5.0f;
inline constexpr float chunkHopSeconds = 30.0f;
inline constexpr int vocabSize = 16384;
inline constexpr int encoderHiddenSize = 1280;
inline constexpr int decoderHiddenSize = 1024;
inline constexpr int numEncoderLayers = 48;
inline constexpr int numDecoderLayers = 8;
inline constexpr int numDecoderHeads = 8;
inline constexpr int headDim = 128;
inline constexpr int maxSeqLen = 108;
inline constexpr int numMelBins = 128;

namespace MelSpec {
inline constexpr int nFFT = 512;
inline constexpr int hopLength = 160;
inline constexpr int nMels = 128;
inline constexpr float fMin = 0.0f;
inline constexpr float fMax = 8000.0f;
inline constexpr float preemphasis = 0.97f;
}  // namespace MelSpec

namespace SpecialTokens {
inline constexpr int unkToken = 0;
inline constexpr int noSpeechToken = 1;
inline constexpr int padToken = 2;
inline constexpr int eosToken = 3;
inline constexpr int startToken = 4;
inline constexpr int pnc = 5;
inline constexpr int startOfContext = 7;
inline constexpr int noitn = 9;
inline constexpr int notimestamp = 11;
inline constexpr int nodiarize = 13;
inline constexpr int emoUndefined = 16;
inline constexpr int wordBoundary = 13764;
}  // namespace SpecialTokens

enum class Language {
    english,
    french,
    german,
    spanish,
    italian,
    portuguese,
    dutch,
    polish,
    greek,
    arabic,
    japanese,
    chinese,
    vietnamese,
    korean
};

inline constexpr std::array<Language, 14> allLanguages{
    Language::english,    Language::french,  Language::german,     Language::spanish, Language::italian,
    Language::portuguese, Language::dutch,   Language::polish,     Language::greek,   Language::arabic,
    Language::japanese,   Language::chinese, Language::vietnamese, Language::korean};

// The ISO 639-1 code.
std::string_view rawValue(Language language) noexcept;
std::string_view englishName(Language language) noexcept;
// The vocabulary id of the language's tag.
int tokenId(Language language) noexcept;
// Exact, case-sensitive match of the code.
std::optional<Language> languageFromRawValue(std::string_view code) noexcept;
// The ten-token decoder prompt: word boundary, start of context, start,
// undefined emotion, the language tag twice, punctuation, no text
// normalisation, no timestamps, no diarization.
std::array<std::int32_t, 10> promptSequence(Language language) noexcept;

}  // namespace ossavin::CohereAsrConfig
