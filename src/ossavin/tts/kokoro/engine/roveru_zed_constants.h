#pragma once
// The fixed vocabulary of the Kokoro engine: what each language variant
// selects (repository, default voice, where its voice packs lie, which
// voices it offers), the seven model stages with their compiled folders,
// the per-stage placement, and the limits of the model input and of the
// voice packs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mlrt/model/model_configuration.h"
#include "ossavin/download/repo.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "ossavin/tts/tts_types.h"

namespace ossavin {

inline constexpr std::array<RoveruZedVariant, 5> allRoveruZedVariants = {
    RoveruZedVariant::english, RoveruZedVariant::mandarin, RoveruZedVariant::japanese, RoveruZedVariant::spanish,
    RoveruZedVariant::french};

// English, Spanish and French share one repository; Mandarin and Japanese
// have their own.
Repo repo(RoveruZedVariant variant) noexcept;
std::string_view defaultVoice(RoveruZedVariant variant) noexcept;
// True when the variant's voice packs lie in "voices/" of its repository folder.
bool useVoicesSubdir(RoveruZedVariant variant) noexcept;
// The voices known for the variant, in ascending order.
const std::vector<std::string>& knownVoices(RoveruZedVariant variant);

// The seven stages, run in this order.
enum class RoveruZedStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

inline constexpr std::array<RoveruZedStage, 7> allRoveruZedStages = {
    RoveruZedStage::albert, RoveruZedStage::postAlbert, RoveruZedStage::alignment, RoveruZedStage::prosody,
    RoveruZedStage::noise,  RoveruZedStage::vocoder,    RoveruZedStage::tail};

// The case name ("albert", "postAlbert", ...), which names the stage in errors.
std::string_view rawValue(RoveruZedStage stage) noexcept;
std::optional<RoveruZedStage> roveruZedStageFromRawValue(std::string_view raw) noexcept;
// The compiled model folder the store loads for the stage ("KokoroAlbert.mlmodelc", ...).
std::string_view bundleName(RoveruZedStage stage) noexcept;

namespace RoveruZedConstants {
inline constexpr int sampleRate = 24000;
inline constexpr std::int32_t bosTokenId = 0;
inline constexpr std::int32_t eosTokenId = 0;
inline constexpr std::size_t maxPhonemeLength = 510;
inline constexpr std::size_t maxInputTokens = maxPhonemeLength + 2;
inline constexpr std::size_t voicePackRows = 510;
inline constexpr std::size_t voicePackCols = 256;
inline constexpr std::size_t voicePackFloats = voicePackRows * voicePackCols;
inline constexpr std::size_t voicePackBytes = voicePackFloats * sizeof(float);
inline constexpr std::size_t styleLength = 128;
inline constexpr std::int32_t maxAcousticFrames = 2000;
inline constexpr float defaultSpeed = 1.0f;

inline constexpr std::string_view g2pSubdir = "g2p";
inline constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
inline constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
inline constexpr std::string_view g2pRemoteRepo = "Corvenel/kokoro-82m-coreml";
inline constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
inline constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view g2pwSubdir = "g2pw";
inline constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
inline constexpr std::string_view g2pwVocabFile = "vocab.txt";
inline constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
inline constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
inline constexpr std::string_view japaneseG2PRemoteSubdir = "ANE-ja/assets";
inline constexpr std::array<std::string_view, 5> japaneseG2PFiles = {"sys.dic", "unk.dic", "char.bin", "matrix.bin",
                                                                     "ja_words.txt"};
inline constexpr std::string_view frenchLexiconCacheFile = "fr_lexicon_cache.json";
inline constexpr std::string_view spanishLexiconCacheFile = "es_lexicon_cache.json";
inline constexpr std::string_view englishLexiconCacheFile = "us_lexicon_cache.json";
}  // namespace RoveruZedConstants

// The member of a per-stage record (one member named after each stage).
template <class Record>
auto& stageField(Record& record, RoveruZedStage stage) noexcept {
    switch (stage) {
        case RoveruZedStage::albert: return record.albert;
        case RoveruZedStage::postAlbert: return record.postAlbert;
        case RoveruZedStage::alignment: return record.alignment;
        case RoveruZedStage::prosody: return record.prosody;
        case RoveruZedStage::noise: return record.noise;
        case RoveruZedStage::vocoder: return record.vocoder;
        case RoveruZedStage::tail: return record.tail;
    }
    return record.albert;
}

// Where each stage runs.
struct RoveruZedComputeUnits {
    mlrt::ComputeUnits albert = mlrt::ComputeUnits::cpuAndNeuralEngine;
    mlrt::ComputeUnits postAlbert = mlrt::ComputeUnits::cpuAndNeuralEngine;
    mlrt::ComputeUnits alignment = mlrt::ComputeUnits::cpuAndNeuralEngine;
    mlrt::ComputeUnits prosody = mlrt::ComputeUnits::cpuAndNeuralEngine;
    mlrt::ComputeUnits noise = mlrt::ComputeUnits::cpuOnly;
    mlrt::ComputeUnits vocoder = mlrt::ComputeUnits::cpuAndNeuralEngine;
    mlrt::ComputeUnits tail = mlrt::ComputeUnits::cpuOnly;

    bool operator==(const RoveruZedComputeUnits&) const = default;
    mlrt::ComputeUnits forStage(RoveruZedStage stage) const noexcept { return stageField(*this, stage); }

    // The accelerator for the main stages, the CPU for noise and tail (the
    // two stages that need full precision).
    static RoveruZedComputeUnits standard() { return {}; }
    static RoveruZedComputeUnits uniform(mlrt::ComputeUnits units);
    static RoveruZedComputeUnits aneTailGpu();
    static RoveruZedComputeUnits aneTailCpu() { return standard(); }
    static RoveruZedComputeUnits fromPreset(TtsComputeUnitPreset preset);
};

}  // namespace ossavin
