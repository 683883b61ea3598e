/*
 * Converts the model-choice enums to fixed texts and, for Canary precision and Chatterbox Nano
 * output capacity, back again. Parsing is exact and case-sensitive, and unknown text gives
 * nullopt, so a spelling has to stay the same in both directions.
 */
#include "ossavin/download/model_variant_types.h"

namespace ossavin {

std::string_view toString(UnifiedEncoderPrecision value) {
    return value == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

std::string_view toString(CanaryPrecision value) {
    switch (value) {
        case CanaryPrecision::int4: return "int4";
        case CanaryPrecision::fp16: return "fp16";
        case CanaryPrecision::int8: return "int8";
    }
    // Reached only by a value outside the enumerators, because the switch returns for each of
    // them.
    return "int4";
}

std::optional<CanaryPrecision> canaryPrecisionFromString(std::string_view text) {
    // Searching through toString keeps the spellings in one place. A new enumerator must join this
    // list, or its text parses to nullopt.
    for (auto p : {CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8})
        if (toString(p) == text) return p;
    return std::nullopt;
}

std::string_view toString(PocketTtsModelPlacement value) {
    switch (value) {
        case PocketTtsModelPlacement::gpu: return "gpu";
        case PocketTtsModelPlacement::ane: return "ane";
        case PocketTtsModelPlacement::aneState: return "ane-state";
    }
    return "gpu";
}

std::string_view toString(ChatterboxNanoOutputCapacity value) {
    return value == ChatterboxNanoOutputCapacity::standard ? "standard" : "extended";
}

std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacityFromString(std::string_view text) {
    if (text == "standard") return ChatterboxNanoOutputCapacity::standard;
    if (text == "extended") return ChatterboxNanoOutputCapacity::extended;
    return std::nullopt;
}

}  // namespace ossavin
