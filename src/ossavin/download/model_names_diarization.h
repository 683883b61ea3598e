/*
 * Defines the set type that the required-file functions return, the Sortformer configuration, and
 * the names of the voice activity and speaker models. The Sortformer enums come first, in a
 * namespace block of their own, because SortformerConfig uses them and the functions declared
 * further down use SortformerConfig. A typical path is to pick a variant, get its configuration
 * from defaultConfiguration, and pass that to bundle to learn which file to load. isCompatible
 * tells whether a hand-made configuration fits a variant's model.
 */
#pragma once
// File names of the voice-activity, speaker-embedding and diarization model
// families, with the Sortformer and LS-EEND name schemes. Names are relative
// to the repository folder and may contain "/"; a compiled model is a folder
// ending in ".mlmodelc".

#include "ossavin/download/repo.h"

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ossavin {

using NameSet = std::set<std::string>;

// A set of the given names (the families' constants).
inline NameSet nameSet(std::initializer_list<std::string_view> list) {
    NameSet set;
    // emplace builds an owned string from each view, so the set doesn't depend on the caller's
    // storage. Duplicates collapse, and iteration is in sorted order, not list order.
    for (auto n : list) set.emplace(n);
    return set;
}

namespace ModelNames::Sortformer {
enum class ModelPrecision { fp16, palettized };
// The order matters: each value is an index into the variant table in the source file, so a new
// enumerator needs a row at the same position.
enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
}  // namespace ModelNames::Sortformer

// The streaming Sortformer diarizer's configuration.
struct SortformerConfig {
    // While this is empty, bundle(config) returns nullopt; defaultConfiguration fills it in.
    std::optional<ModelNames::Sortformer::Variant> modelVariant;
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    int numSpeakers = 4;
    int preEncoderDims = 512;
    // isCompatible multiplies the chunk and its contexts by this factor and compares with a fixed
    // 8, so another value changes the window it sees.
    int subsamplingFactor = 8;
    // The defaults for chunk, contexts, queue and update period are those of the fastV2 and
    // fastV2_1 rows, so an untouched config is compatible with both.
    int chunkLen = 6;
    int chunkLeftContext = 1;
    int chunkRightContext = 7;
    int fifoLen = 40;
    // isCompatible accepts no other length than 188, whatever the variant.
    int spkcacheLen = 188;
    int spkcacheUpdatePeriod = 31;
    int spkcacheSilFramesPerSpk = 3;
    bool debugMode = false;
    int sampleRate = 16000;
    // Window and stride are counted in samples: at 16000 Hz, 400 samples are 25 ms and 160 are 10
    // ms. Changing the sample rate alone would change both durations.
    int melWindow = 400;
    int melStride = 160;
    int melFeatures = 128;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    int maxIndex = 99999;

    // Compares every member, floats and debugMode included, so two configs that fit the same model
    // can still be unequal.
    bool operator==(const SortformerConfig&) const = default;
};

namespace ModelNames {

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

namespace FsmnVad {
inline constexpr std::string_view preprocessor = "FsmnVadPreprocessor";
inline constexpr std::string_view scorer = "FsmnVad";
inline constexpr std::string_view preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
inline constexpr std::string_view scorerFile = "FsmnVad.mlmodelc";
const NameSet& requiredModels();
}  // namespace FsmnVad

namespace CampPlus {
inline constexpr std::string_view preprocessor = "CamPlusPreprocessor";
inline constexpr std::string_view model = "CamPlusPlus";
inline constexpr std::string_view preprocessorFile = "CamPlusPreprocessor.mlmodelc";
inline constexpr std::string_view modelFile = "CamPlusPlus.mlmodelc";
const NameSet& requiredModels();
}  // namespace CampPlus

namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
// The Path constants are aliases of the File constants and follow them when those change.
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace Nemotron3 {
inline constexpr std::string_view silenceEmbeddingFile = "learnable_sil_emb.bin";
inline constexpr std::string_view preEncodeProjectionFile = "pre_encode_proj_t.bin";
inline constexpr std::string_view weightsVersion = "ga-2026-09-23";
// Neither this file nor the version text is in requiredAssets, which lists the two ".bin" files
// only.
inline constexpr std::string_view weightsVersionFile = ".ossavin-nemotron3-weights";
const NameSet& requiredAssets();
}  // namespace Nemotron3

namespace Sortformer {
inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";
// Written out as a literal, so it has to be edited by hand if defaultVariant or the fp16 folder
// changes.
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline constexpr Variant defaultVariant = Variant::fastV2_1;

const std::vector<ModelPrecision>& allPrecisions();
std::string_view toString(ModelPrecision precision);  // raw value
std::optional<ModelPrecision> precisionFromString(std::string_view text);
std::string_view subdirectory(ModelPrecision precision);

const std::vector<Variant>& allVariants();
std::string_view name(Variant variant);
std::string fileName(Variant variant, ModelPrecision precision);
SortformerConfig defaultConfiguration(Variant variant);
bool isCompatible(Variant variant, const SortformerConfig& config);

std::string bundle(Variant variant);
std::string bundle(Variant variant, ModelPrecision precision);
// Uses the config's precision as well as its variant, whereas bundle(variant) assumes fp16.
std::optional<std::string> bundle(const SortformerConfig& config);
std::string offlineBundle(ModelPrecision precision);
const NameSet& requiredModels();
}  // namespace Sortformer

namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
// The numbers are part of the file names: description(step) prints the value followed by "00ms",
// so renumbering would point to other files.
enum class StepSize { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };

// Together with defaultStep this decides defaultBundle, which is built from both on first use.
inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;

const std::vector<Variant>& allVariants();
const std::vector<StepSize>& allSteps();
std::string_view code(Variant variant);  // "ami", "ch", "dih2", "dih3"
Repo repo(Variant variant);
std::string description(Variant variant);  // "ls_eend_" + code
std::string description(StepSize step);    // "100ms" ... "500ms"
// Accepts 1 to 5, the step in units of 100 ms; passing 100 for 100 ms gives nullopt.
std::optional<StepSize> stepSizeFromRawValue(int rawValue);
std::string name(Variant variant, StepSize step);
std::string fileName(Variant variant, StepSize step);
// Returns a list, but it holds exactly one path, the one from fileName.
std::vector<std::string> bundle(Variant variant, StepSize step);
const std::vector<std::string>& defaultBundle();
const NameSet& requiredModels();
}  // namespace LSEEND

}  // namespace ModelNames
}  // namespace ossavin
