#pragma once
// The values every PocketTTS piece is keyed on: the language packs, the
// weight precision and model placement, the compute units per stage, the
// engine's error and the numeric constants of the model family.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mlrt/model/model_configuration.h"
#include "ossavin/download/model_variant_types.h"
#include "ossavin/tts/tts_error.h"

namespace ossavin {

// The ten language packs. Each lies in "v2.1/<raw value>" of the model
// repository; French exists only as the 24-layer pack.
enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L
};

inline constexpr std::array<PocketTtsLanguage, 10> allPocketTtsLanguages = {
    PocketTtsLanguage::english,    PocketTtsLanguage::french24L,     PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,  PocketTtsLanguage::italian,       PocketTtsLanguage::italian24L,
    PocketTtsLanguage::portuguese, PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,
    PocketTtsLanguage::spanish24L};

// "english", "french_24l", "german", "german_24l", ...
std::string_view rawValue(PocketTtsLanguage language) noexcept;
// Exact, case-sensitive match of a raw value.
std::optional<PocketTtsLanguage> pocketTtsLanguageFromRawValue(std::string_view raw);
// "v2.1/" + raw value: the pack's folder in the repository.
std::string repoSubdirectory(PocketTtsLanguage language);
// 6 or 24: the transformer layers of the pack's models.
int transformerLayers(PocketTtsLanguage language) noexcept;

// "fp16" or "int8", as log lines print the precision.
std::string_view toString(PocketTtsPrecision precision) noexcept;
// Exact match of "gpu", "ane" or "ane-state".
std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromRawValue(std::string_view raw);

// The compute units asked for per model stage; an absent field stands for
// the placement's default for that stage.
struct PocketTtsComputeUnits {
    std::optional<mlrt::ComputeUnits> conditioner;
    std::optional<mlrt::ComputeUnits> flowLM;  // also the stateful model of aneState
    std::optional<mlrt::ComputeUnits> flowDecoder;
    std::optional<mlrt::ComputeUnits> mimiDecoder;
    std::optional<mlrt::ComputeUnits> mimiEncoder;

    // The four stages of the non-stateful pipeline, defaults filled in.
    struct Resolved {
        mlrt::ComputeUnits conditioner;
        mlrt::ComputeUnits flowLM;
        mlrt::ComputeUnits flowDecoder;
        mlrt::ComputeUnits mimiDecoder;
        bool operator==(const Resolved&) const = default;
    };

    static PocketTtsComputeUnits defaultUnits() { return {}; }
    // GPU for the transformer stages, CPU for the Mimi decoder.
    static PocketTtsComputeUnits avoidNeuralEngine();
    static PocketTtsComputeUnits uniform(mlrt::ComputeUnits units);

    // Present fields win; absent ones become all, all (cpuAndNeuralEngine
    // for the flow LM of the ane placement), all and cpuOnly.
    Resolved resolved(PocketTtsModelPlacement placement) const;

    bool operator==(const PocketTtsComputeUnits&) const = default;
};

// The PocketTTS error: the cases and texts of the shared synthesis error
// (kind() and payload() as there) under the domain "Ossavin.PocketTTSError".
class PocketTTSError : public TTSError {
public:
    // "Download failed: <detail>"
    static PocketTTSError downloadFailed(const std::string& detail) { return {Kind::downloadFailed, detail}; }
    // "Model <name> is corrupted"
    static PocketTTSError corruptedModel(const std::string& name) { return {Kind::corruptedModel, name}; }
    // "Model <name> not found"
    static PocketTTSError modelNotFound(const std::string& name) { return {Kind::modelNotFound, name}; }
    // "Processing failed: <detail>"
    static PocketTTSError processingFailed(const std::string& detail) { return {Kind::processingFailed, detail}; }

private:
    PocketTTSError(Kind kind, const std::string& payload) : TTSError("Ossavin.PocketTTSError", kind, payload) {}
};

namespace PocketTtsConstants {
inline constexpr std::int64_t audioSampleRate = 24000;
inline constexpr std::int64_t samplesPerFrame = 1920;  // 80 ms
inline constexpr std::int64_t latentDim = 32;
inline constexpr std::int64_t transformerDim = 1024;
inline constexpr std::int64_t vocabSize = 4001;
inline constexpr std::int64_t embeddingDim = 1024;
inline constexpr std::int64_t numLsdSteps = 8;
inline constexpr std::int64_t condPrefillMaxTokens = 256;
inline constexpr float temperature = 0.7f;
inline constexpr float eosThreshold = -4.0f;
inline constexpr std::int64_t shortTextPadFrames = 3;
inline constexpr std::int64_t longTextExtraFrames = 1;
inline constexpr std::int64_t extraFramesAfterDetection = 2;
inline constexpr std::int64_t shortTextWordThreshold = 5;
inline constexpr std::int64_t preferredTokensPerChunk = 50;
inline constexpr std::int64_t maxTokensPerChunk = 512;
inline constexpr std::int64_t kvCacheMaxLen = 512;
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr std::int64_t voicePromptLength = 125;
inline constexpr std::string_view defaultModelsSubdirectory = "Models";
}  // namespace PocketTtsConstants

}  // namespace ossavin
