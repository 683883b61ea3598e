/*
 * Builds the StyleTTS2 engine's errors. Each factory formats its arguments into a message and
 * pairs it with a kind; the private constructor then derives the label and numeric code from that
 * kind and hands everything to base::Error, so the three cannot disagree.
 */
#include "ossavin/tts/styletts2/styletts2_error.h"

namespace ossavin {

namespace {

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// kind. notInitialized leaves through the break, which gives the function a return on every path;
// a value outside the enum would get that label too.
const char* label(StyleTTS2Error::Kind kind) {
    switch (kind) {
        case StyleTTS2Error::Kind::modelFileNotFound: return "modelFileNotFound";
        case StyleTTS2Error::Kind::corruptedModel: return "corruptedModel";
        case StyleTTS2Error::Kind::downloadFailed: return "downloadFailed";
        case StyleTTS2Error::Kind::unsupportedReferenceAudio: return "unsupportedReferenceAudio";
        case StyleTTS2Error::Kind::textTooLong: return "textTooLong";
        case StyleTTS2Error::Kind::noBucketAvailable: return "noBucketAvailable";
        case StyleTTS2Error::Kind::phonemizationFailed: return "phonemizationFailed";
        case StyleTTS2Error::Kind::inferenceFailed: return "inferenceFailed";
        case StyleTTS2Error::Kind::invalidTensorShape: return "invalidTensorShape";
        case StyleTTS2Error::Kind::notInitialized: break;
    }
    return "notInitialized";
}

}  // namespace

// The code is the position in the enum, from 0 for modelFileNotFound to 9 for notInitialized, so a
// kind inserted in the middle shifts the codes after it.
StyleTTS2Error::StyleTTS2Error(Kind kind, const std::string& message)
    : base::Error("Ossavin.StyleTTS2Error", label(kind), static_cast<int>(kind), message), kind_(kind) {}

StyleTTS2Error StyleTTS2Error::modelFileNotFound(const std::string& fileName) {
    return {Kind::modelFileNotFound, "StyleTTS2 model file not found: " + fileName};
}

StyleTTS2Error StyleTTS2Error::corruptedModel(const std::string& fileName, const std::string& underlying) {
    return {Kind::corruptedModel, "StyleTTS2 model appears corrupted: " + fileName + " (" + underlying + ")"};
}

StyleTTS2Error StyleTTS2Error::downloadFailed(const std::string& message) {
    return {Kind::downloadFailed, "StyleTTS2 download failed: " + message};
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(const std::string& message) {
    return {Kind::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + message};
}

// The limit printed is the caller's own, whereas noBucketAvailable takes its limit from the
// constants.
StyleTTS2Error StyleTTS2Error::textTooLong(std::int64_t tokenCount, std::int64_t maxLength) {
    return {Kind::textTooLong, "Text produced " + std::to_string(tokenCount) + " tokens; StyleTTS2 max bucket holds " +
                                   std::to_string(maxLength) + "."};
}

StyleTTS2Error StyleTTS2Error::noBucketAvailable(std::int64_t tokenCount) {
    // back() is the largest bucket only while the sizes are listed in ascending order. For 300
    // tokens the text ends "fits 300 tokens (max bucket = 256)."
    return {Kind::noBucketAvailable,
            "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                " tokens (max bucket = " + std::to_string(StyleTTS2Constants::bucketTokenSizes.back()) + ")."};
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(const std::string& message) {
    return {Kind::phonemizationFailed, "StyleTTS2 phonemization failed: " + message};
}

StyleTTS2Error StyleTTS2Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Kind::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying};
}

StyleTTS2Error StyleTTS2Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                  const std::string& got) {
    return {Kind::invalidTensorShape,
            "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got};
}

StyleTTS2Error StyleTTS2Error::notInitialized() {
    return {Kind::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first."};
}

}  // namespace ossavin
