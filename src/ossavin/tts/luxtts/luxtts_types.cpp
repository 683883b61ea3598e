/*
 * Builds the engine's errors. Each factory composes the full message and picks the payload, then
 * the private constructor passes the label, a numeric code and the message to the base class and
 * keeps the kind and payload for callers that need to tell cases apart.
 */
#include "ossavin/tts/luxtts/luxtts_types.h"

#include <utility>

namespace ossavin {

namespace {

// Without a default case, compilers can warn when a new kind has no label. The last kind leaves
// the switch instead of returning, so the function has a result on every path.
const char* luxTtsErrorLabel(LuxTtsError::Kind kind) {
    switch (kind) {
        case LuxTtsError::Kind::downloadFailed: return "downloadFailed";
        case LuxTtsError::Kind::modelFileNotFound: return "modelFileNotFound";
        case LuxTtsError::Kind::corruptedModel: return "corruptedModel";
        case LuxTtsError::Kind::tokenizerFailed: return "tokenizerFailed";
        case LuxTtsError::Kind::invalidPromptAudio: return "invalidPromptAudio";
        case LuxTtsError::Kind::inputTooLong: return "inputTooLong";
        case LuxTtsError::Kind::degenerateDuration: return "degenerateDuration";
        case LuxTtsError::Kind::inferenceFailed: return "inferenceFailed";
        case LuxTtsError::Kind::notInitialized: break;
    }
    return "notInitialized";
}

}  // namespace

// The numeric code is the enumerator's position, from 0 for downloadFailed to 8 for
// notInitialized, so inserting or reordering kinds changes the codes.
LuxTtsError::LuxTtsError(Kind kind, const std::string& message, std::string payload)
    : base::Error("Ossavin.LuxTtsError", luxTtsErrorLabel(kind), static_cast<int>(kind), message),
      kind_(kind),
      payload_(std::move(payload)) {}

LuxTtsError LuxTtsError::downloadFailed(const std::string& detail) {
    return {Kind::downloadFailed, "LuxTTS model download failed: " + detail, detail};
}

LuxTtsError LuxTtsError::modelFileNotFound(const std::string& file) {
    return {Kind::modelFileNotFound, "LuxTTS model file not found: " + file, file};
}

LuxTtsError LuxTtsError::corruptedModel(const std::string& file, const std::string& underlying) {
    // Only the file name becomes the payload; the underlying reason is found in the message alone.
    return {Kind::corruptedModel, "LuxTTS model " + file + " failed to load: " + underlying, file};
}

LuxTtsError LuxTtsError::tokenizerFailed(const std::string& detail) {
    return {Kind::tokenizerFailed, "LuxTTS tokenizer failure: " + detail, detail};
}

LuxTtsError LuxTtsError::invalidPromptAudio(const std::string& detail) {
    return {Kind::invalidPromptAudio, "LuxTTS prompt audio invalid: " + detail, detail};
}

LuxTtsError LuxTtsError::inputTooLong(const std::string& detail) {
    return {Kind::inputTooLong, "LuxTTS input exceeds the fixed model shape bucket: " + detail, detail};
}

// Both counts appear only in the message. With 90 frames for 120 tokens the integer quotient is 0,
// the case this reports.
LuxTtsError LuxTtsError::degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount) {
    return {Kind::degenerateDuration,
            "LuxTTS duration estimate is degenerate: features length " + std::to_string(featuresLength) + " < " +
                "token count " + std::to_string(tokensCount) + " yields < 1 frame per token, which would collapse " +
                "every frame onto the pad slot (prompt too short or too many tokens)",
            {}};
}

LuxTtsError LuxTtsError::inferenceFailed(const std::string& stage, const std::string& underlying) {
    // The payload is the stage, such as "FmDecoder step 2", so a caller can tell which model
    // failed without parsing the message.
    return {Kind::inferenceFailed, "LuxTTS inference failed at " + stage + ": " + underlying, stage};
}

LuxTtsError LuxTtsError::notInitialized() {
    return {Kind::notInitialized, "LuxTTS is not initialized. Call initialize() first.", {}};
}

}  // namespace ossavin
