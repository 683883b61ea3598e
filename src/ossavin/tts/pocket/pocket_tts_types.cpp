/*
 * Maps language packs, precisions and model placements to or from their text forms, and fills in
 * the compute units a caller left open. The language functions share one constant table: lookups
 * by language index it directly, while the lookup by text scans it. Nothing here keeps mutable
 * state, and unknown text yields an empty optional.
 */
#include "ossavin/tts/pocket/pocket_tts_types.h"

namespace ossavin {

namespace {

struct LanguageInfo {
    PocketTtsLanguage language;
    std::string_view raw;
    int layers;
};

// Rows must stand in the enum's declaration order, because info() uses the enum value as the row
// index: german has value 2, so it must be row 2.
constexpr std::array<LanguageInfo, 10> kLanguages = {{
    {PocketTtsLanguage::english, "english", 6},
    {PocketTtsLanguage::french24L, "french_24l", 24},
    {PocketTtsLanguage::german, "german", 6},
    {PocketTtsLanguage::german24L, "german_24l", 24},
    {PocketTtsLanguage::italian, "italian", 6},
    {PocketTtsLanguage::italian24L, "italian_24l", 24},
    {PocketTtsLanguage::portuguese, "portuguese", 6},
    {PocketTtsLanguage::portuguese24L, "portuguese_24l", 24},
    {PocketTtsLanguage::spanish, "spanish", 6},
    {PocketTtsLanguage::spanish24L, "spanish_24l", 24},
}};

// The index is not range-checked, so the language must be one of the declared enumerators.
const LanguageInfo& info(PocketTtsLanguage language) noexcept { return kLanguages[static_cast<std::size_t>(language)]; }

}  // namespace

std::string_view rawValue(PocketTtsLanguage language) noexcept { return info(language).raw; }

std::optional<PocketTtsLanguage> pocketTtsLanguageFromRawValue(std::string_view raw) {
    for (const auto& entry : kLanguages)
        if (entry.raw == raw) return entry.language;
    return std::nullopt;
}

std::string repoSubdirectory(PocketTtsLanguage language) { return "v2.1/" + std::string(rawValue(language)); }

int transformerLayers(PocketTtsLanguage language) noexcept { return info(language).layers; }

std::string_view toString(PocketTtsPrecision precision) noexcept {
    return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromRawValue(std::string_view raw) {
    for (auto placement :
         {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState})
        if (toString(placement) == raw) return placement;
    return std::nullopt;
}

PocketTtsComputeUnits PocketTtsComputeUnits::avoidNeuralEngine() {
    using U = mlrt::ComputeUnits;
    // The values follow the field order, so the fourth, cpuOnly, is the Mimi decoder and the fifth
    // is the Mimi encoder.
    return {U::cpuAndGPU, U::cpuAndGPU, U::cpuAndGPU, U::cpuOnly, U::cpuAndGPU};
}

PocketTtsComputeUnits PocketTtsComputeUnits::uniform(mlrt::ComputeUnits units) {
    return {units, units, units, units, units};
}

PocketTtsComputeUnits::Resolved PocketTtsComputeUnits::resolved(PocketTtsModelPlacement placement) const {
    using U = mlrt::ComputeUnits;
    // A flow LM set to cpuOnly stays cpuOnly even under ane. The Mimi encoder's choice is not
    // carried into the result.
    return {conditioner.value_or(U::all),
            flowLM.value_or(placement == PocketTtsModelPlacement::ane ? U::cpuAndNeuralEngine : U::all),
            flowDecoder.value_or(U::all), mimiDecoder.value_or(U::cpuOnly)};
}

}  // namespace ossavin
