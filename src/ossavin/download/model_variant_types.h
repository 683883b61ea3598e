#pragma once
// Precision, placement and capacity choices of other model families that pick
// required file sets by them, and the Sortformer streaming configuration
// whose values the Sortformer variants define.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace ossavin {

// Encoder precision of the unified Parakeet recogniser.
enum class UnifiedEncoderPrecision { int8, fp16 };
std::string_view toString(UnifiedEncoderPrecision value);

// Model precision of the Canary recogniser.
enum class CanaryPrecision { int4, fp16, int8 };
std::string_view toString(CanaryPrecision value);
// Exact match of a raw value; nothing otherwise.
std::optional<CanaryPrecision> canaryPrecisionFromString(std::string_view text);

// PocketTTS model precision and placement.
enum class PocketTtsPrecision { fp16, int8 };
enum class PocketTtsModelPlacement { gpu, ane, aneState };
std::string_view toString(PocketTtsModelPlacement value);  // "gpu", "ane", "ane-state"

// Output capacity of Chatterbox Nano.
enum class ChatterboxNanoOutputCapacity { standard, extended };
std::string_view toString(ChatterboxNanoOutputCapacity value);
std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacityFromString(std::string_view text);

namespace InflectConstants {
inline constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
}

}  // namespace ossavin
