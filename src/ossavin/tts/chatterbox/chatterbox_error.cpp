/*
 * Builds the Chatterbox errors: each factory words the message, picks the kind and passes the raw
 * detail or the token counts to one private constructor, which hands base::Error the label and
 * number of that kind. The factories return braced lists, so that constructor must stay
 * non-explicit.
 */
#include "ossavin/tts/chatterbox/chatterbox_error.h"

#include <fmt/format.h>

#include "ossavin/tts/chatterbox/chatterbox_constants.h"

namespace ossavin {

namespace {

// processingFailed leaves the switch and shares the final return, so a value outside the
// enumerators gets a label too.
const char* errorLabel(ChatterboxError::Kind kind) {
    switch (kind) {
        case ChatterboxError::Kind::downloadFailed: return "downloadFailed";
        case ChatterboxError::Kind::modelNotFound: return "modelNotFound";
        case ChatterboxError::Kind::malformedAsset: return "malformedAsset";
        case ChatterboxError::Kind::unsupportedLanguage: return "unsupportedLanguage";
        case ChatterboxError::Kind::textTooLong: return "textTooLong";
        case ChatterboxError::Kind::generationTooLong: return "generationTooLong";
        case ChatterboxError::Kind::processingFailed: break;
    }
    return "processingFailed";
}

}  // namespace

// The number is the enumerator's position, from 0 for downloadFailed to 6 for processingFailed, so
// reordering Kind changes the reported codes.
ChatterboxError::ChatterboxError(Kind kind, const std::string& message, std::string detail, int tokens, int max)
    : base::Error("Ossavin.ChatterboxError", errorLabel(kind), static_cast<int>(kind), message),
      kind_(kind),
      detail_(std::move(detail)),
      tokens_(tokens),
      max_(max) {}

ChatterboxError ChatterboxError::downloadFailed(const std::string& message) {
    return {Kind::downloadFailed, "Chatterbox download failed: " + message, message};
}

ChatterboxError ChatterboxError::modelNotFound(const std::string& message) {
    return {Kind::modelNotFound, "Chatterbox model not found: " + message, message};
}

ChatterboxError ChatterboxError::malformedAsset(const std::string& message) {
    return {Kind::malformedAsset, "Chatterbox asset is malformed: " + message, message};
}

ChatterboxError ChatterboxError::unsupportedLanguage(const std::string& code) {
    std::string supported;
    for (const auto& language : ChatterboxConstants::supportedLanguages()) {
        // The separator goes before every code but the first, as in "ar, da, de".
        if (!supported.empty()) supported += ", ";
        supported += language;
    }
    return {Kind::unsupportedLanguage,
            "Chatterbox language '" + code +
                "' is not supported by the C++ frontend yet (needs language-specific text preprocessing). "
                "Supported: " +
                supported,
            code};
}

// With a max of 200 the message names 200 both times and tokens() is 201; detail stays empty, so
// callers read the numbers from tokens() and max().
ChatterboxError ChatterboxError::textTooLong(int max) {
    return {Kind::textTooLong,
            "Text tokenizes to more than " + std::to_string(max) + " BPE tokens but the usable budget is " +
                std::to_string(max) + " (the prefill window minus the voice's conditioning); split the text",
            {},
            max + 1,
            max};
}

// A max of 347 reads as 13.9 s, from 347 / 25.0 = 13.88; dividing as double keeps the fraction
// that integer division would drop.
ChatterboxError ChatterboxError::generationTooLong(int tokens, int max) {
    return {Kind::generationTooLong,
            "Generated " + std::to_string(tokens) + " speech tokens but the usable budget is " + std::to_string(max) +
                " ≈ " + fmt::format("{:.1f}", static_cast<double>(max) / 25.0) +
                " s of audio (the flow bucket minus the voice's prompt tokens); split the text or load "
                "ChatterboxNanoOutputCapacity.extended (Nano only)",
            {},
            tokens,
            max};
}

ChatterboxError ChatterboxError::processingFailed(const std::string& message) {
    return {Kind::processingFailed, "Chatterbox synthesis failed: " + message, message};
}

}  // namespace ossavin
