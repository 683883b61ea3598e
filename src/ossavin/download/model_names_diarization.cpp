/*
 * Supplies the required file sets for voice activity, speaker embedding and diarization, and
 * builds the Sortformer and LS-EEND paths. For Sortformer, one table holds the name and the
 * streaming sizes of each variant; configurations, compatibility checks and file names are all
 * read from it. For LS-EEND, a path is put together from a variant code and a step size. In both
 * families the full required set comes from running the file name function over the listed
 * variants, so names are formed in one place.
 */
#include "ossavin/download/model_names_diarization.h"

namespace ossavin::ModelNames {

const NameSet& VAD::requiredModels() {
    static const NameSet set = nameSet({sileroVadFile});
    return set;
}

const NameSet& FsmnVad::requiredModels() {
    static const NameSet set = nameSet({preprocessorFile, scorerFile});
    return set;
}

const NameSet& CampPlus::requiredModels() {
    static const NameSet set = nameSet({preprocessorFile, modelFile});
    return set;
}

const NameSet& Diarizer::requiredModels() {
    static const NameSet set = nameSet({segmentationFile, embeddingFile});
    return set;
}

// Has no name in common with Diarizer's set, and it includes a JSON parameter file besides the
// compiled models.
const NameSet& OfflineDiarizer::requiredModels() {
    static const NameSet set = nameSet({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return set;
}

const NameSet& Nemotron3::requiredAssets() {
    static const NameSet set = nameSet({silenceEmbeddingFile, preEncodeProjectionFile});
    return set;
}

namespace Sortformer {

namespace {
// One row per variant. The four numbers are copied by defaultConfiguration into the
// SortformerConfig fields for chunk length, right context, queue length and cache update period.
struct VariantRow {
    Variant variant;
    const char* name;
    int chunkLen;
    int rightContext;
    int fifoLen;
    int updatePeriod;
};
// The rows must stay in the order of the Variant enumerators, because row uses the enumerator's
// value as the index: efficientV2_1 has the value 6 and is the seventh row. Swapped rows would
// give a variant another one's file and sizes without any error.
constexpr VariantRow kVariants[] = {
    {Variant::fastV2, "Sortformer_v2", 6, 7, 40, 31},
    {Variant::fastV2_1, "Sortformer_v2.1", 6, 7, 40, 31},
    {Variant::balancedV2, "SortformerNvidiaLow_v2", 6, 7, 188, 144},
    {Variant::balancedV2_1, "SortformerNvidiaLow_v2.1", 6, 7, 188, 144},
    {Variant::highContextV2, "SortformerNvidiaHigh_v2", 340, 40, 40, 340},
    {Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1", 340, 40, 40, 340},
    {Variant::efficientV2_1, "SortformerEfficient_v2.1", 25, 7, 40, 31},
};
// There is no range check, so the argument has to be one of the declared enumerators.
const VariantRow& row(Variant v) { return kVariants[static_cast<int>(v)]; }
}  // namespace

const std::vector<ModelPrecision>& allPrecisions() {
    static const std::vector<ModelPrecision> all{ModelPrecision::fp16, ModelPrecision::palettized};
    return all;
}

std::string_view toString(ModelPrecision precision) {
    return precision == ModelPrecision::fp16 ? "fp16" : "palettized";
}

std::optional<ModelPrecision> precisionFromString(std::string_view text) {
    if (text == "fp16") return ModelPrecision::fp16;
    if (text == "palettized") return ModelPrecision::palettized;
    return std::nullopt;
}

std::string_view subdirectory(ModelPrecision precision) {
    return precision == ModelPrecision::fp16 ? "v3/fp16" : "v3/palettized";
}

// Filled from the table on first use, so a new row appears in this list and in requiredModels
// without further edits.
const std::vector<Variant>& allVariants() {
    static const std::vector<Variant> all = [] {
        std::vector<Variant> v;
        for (const auto& r : kVariants) v.push_back(r.variant);
        return v;
    }();
    return all;
}

std::string_view name(Variant variant) { return row(variant).name; }

// fastV2_1 with fp16 gives "v3/fp16/Sortformer_v2.1.mlmodelc", the text of the defaultBundle
// constant.
std::string fileName(Variant variant, ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + row(variant).name + ".mlmodelc";
}

// Fields not set here keep their SortformerConfig defaults. The left context of 1 and the cache
// length of 188 are the same for all variants, and isCompatible repeats both numbers, so change
// them together.
SortformerConfig defaultConfiguration(Variant variant) {
    SortformerConfig c;
    c.modelVariant = variant;
    c.precision = ModelPrecision::fp16;
    c.chunkLen = row(variant).chunkLen;
    c.chunkLeftContext = 1;
    c.chunkRightContext = row(variant).rightContext;
    c.fifoLen = row(variant).fifoLen;
    c.spkcacheLen = 188;
    c.spkcacheUpdatePeriod = row(variant).updatePeriod;
    return c;
}

// Compares the total window, not its parts. For fastV2 it is (6 + 1 + 7) * 8 = 112 frames, so a
// chunk of 5 with a right context of 8 passes as well. Queue and cache lengths must match exactly.
// Precision, update period and the config's own modelVariant play no part.
bool isCompatible(Variant variant, const SortformerConfig& config) {
    // Products in 64 bits so no real configuration can overflow.
    const long long configFrames =
        (static_cast<long long>(config.chunkLen) + config.chunkLeftContext + config.chunkRightContext) *
        config.subsamplingFactor;
    const long long variantFrames = (static_cast<long long>(row(variant).chunkLen) + 1 + row(variant).rightContext) * 8;
    return configFrames == variantFrames && config.fifoLen == row(variant).fifoLen && config.spkcacheLen == 188;
}

std::string bundle(Variant variant) { return fileName(variant, ModelPrecision::fp16); }
std::string bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }

// A config without a variant names no bundle, and this test must come before the dereference
// below.
std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant, config.precision);
}

// The offline model has no row in the table, so it is missing from allVariants and from
// requiredModels.
std::string offlineBundle(ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(offlineModelName) + ".mlmodelc";
}

const NameSet& requiredModels() {
    static const NameSet set = [] {
        NameSet s;
        // Seven variants in fp16 give seven names; palettized bundles are not asked for.
        for (auto v : allVariants()) s.insert(fileName(v, ModelPrecision::fp16));
        return s;
    }();
    return set;
}

}  // namespace Sortformer

namespace LSEEND {

const std::vector<Variant>& allVariants() {
    static const std::vector<Variant> all{Variant::ami, Variant::callhome, Variant::dihard2, Variant::dihard3};
    return all;
}

const std::vector<StepSize>& allSteps() {
    static const std::vector<StepSize> all{StepSize::step100ms, StepSize::step200ms, StepSize::step300ms,
                                           StepSize::step400ms, StepSize::step500ms};
    return all;
}

std::string_view code(Variant variant) {
    switch (variant) {
        case Variant::ami: return "ami";
        case Variant::callhome: return "ch";
        case Variant::dihard2: return "dih2";
        case Variant::dihard3: return "dih3";
    }
    return "ami";
}

Repo repo(Variant variant) {
    switch (variant) {
        case Variant::ami: return Repo::lseendAmi;
        case Variant::callhome: return Repo::lseendCallHome;
        case Variant::dihard2: return Repo::lseendDihard2;
        case Variant::dihard3: return Repo::lseendDihard3;
    }
    return Repo::lseendAmi;
}

std::string description(Variant variant) { return "ls_eend_" + std::string(code(variant)); }
// Relies on the enumerator counting steps of 100 ms: the value 3 gives "300ms".
std::string description(StepSize step) { return std::to_string(static_cast<int>(step)) + "00ms"; }

// The range check makes the cast valid, since the enumerators run from 1 to 5 without a gap. A
// further step needs a new upper bound here and an entry in allSteps.
std::optional<StepSize> stepSizeFromRawValue(int rawValue) {
    if (rawValue < 1 || rawValue > 5) return std::nullopt;
    return static_cast<StepSize>(rawValue);
}

std::string name(Variant variant, StepSize step) { return description(variant) + "_" + description(step); }

// The step appears twice, as folder and in the name: dihard3 at 100 ms gives
// "100ms/ls_eend_dih3_100ms.mlmodelc".
std::string fileName(Variant variant, StepSize step) {
    return description(step) + "/" + name(variant, step) + ".mlmodelc";
}

std::vector<std::string> bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }

const std::vector<std::string>& defaultBundle() {
    static const std::vector<std::string> b = bundle(defaultVariant, defaultStep);
    return b;
}

// Four variants times five steps make 20 names.
const NameSet& requiredModels() {
    static const NameSet set = [] {
        NameSet s;
        for (auto v : allVariants())
            for (auto step : allSteps()) s.insert(fileName(v, step));
        return s;
    }();
    return set;
}

}  // namespace LSEEND

}  // namespace ossavin::ModelNames
