/*
 * Answers language lookups from fixed lists and derives the Nano engine's mel bucket, generation
 * budget and geometry from the flow bucket that the output capacity selects.
 */
#include "ossavin/tts/chatterbox/chatterbox_constants.h"

#include <algorithm>

namespace ossavin {

const std::vector<std::string>& ChatterboxConstants::supportedLanguages() {
    // Must stay sorted: isSupportedLanguage() searches it by bisection.
    static const std::vector<std::string> codes{"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi",
                                                "it", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
    return codes;
}

const std::vector<std::string>& ChatterboxConstants::unsupportedLanguages() {
    static const std::vector<std::string> codes{"he", "ja", "ko", "ru", "zh"};
    return codes;
}

bool ChatterboxConstants::isSupportedLanguage(std::string_view lowercasedCode) {
    const auto& codes = supportedLanguages();
    return std::binary_search(codes.begin(), codes.end(), lowercasedCode);
}

int flowTokenBucket(ChatterboxNanoOutputCapacity capacity) noexcept {
    return capacity == ChatterboxNanoOutputCapacity::extended ? 1000 : 500;
}

int melFrameBucket(ChatterboxNanoOutputCapacity capacity) noexcept { return 2 * flowTokenBucket(capacity); }

int generationBudget(ChatterboxNanoOutputCapacity capacity, int promptTokens) noexcept {
    // Standard capacity with 150 prompt tokens gives 500 - 150 - 3 = 347; with 498 the result
    // would be -1 and becomes 0.
    return std::max(0, flowTokenBucket(capacity) - promptTokens - ChatterboxNanoConstants::silenceTokenCount);
}

ChatterboxNanoGeometry ChatterboxNanoGeometry::forCapacity(ChatterboxNanoOutputCapacity capacity) noexcept {
    ChatterboxNanoGeometry geometry;
    // Qualified because the field of the same name hides the free function here.
    geometry.flowTokenBucket = ossavin::flowTokenBucket(capacity);
    geometry.melFrameBucket = ossavin::melFrameBucket(capacity);
    return geometry;
}

}  // namespace ossavin
