/*
 * Builds the engine's errors and maps its two model sizes to their names and repositories. Each
 * named factory puts a fixed prefix before the caller's detail and passes it with its kind to the
 * private constructor, which derives the label and the numeric code from that kind. Callers can
 * therefore branch on kind() without parsing text.
 */
#include "ossavin/tts/inflect/inflect_types.h"

namespace ossavin {

namespace {

// The switch has no default, so a compiler can warn about a new kind without a label.
// notInitialized leaves through the break and shares the final return.
const char* label(InflectError::Kind kind) {
    switch (kind) {
        case InflectError::Kind::downloadFailed: return "downloadFailed";
        case InflectError::Kind::modelFileNotFound: return "modelFileNotFound";
        case InflectError::Kind::corruptedModel: return "corruptedModel";
        case InflectError::Kind::phonemizationFailed: return "phonemizationFailed";
        case InflectError::Kind::inputProcessingFailed: return "inputProcessingFailed";
        case InflectError::Kind::durationOverflow: return "durationOverflow";
        case InflectError::Kind::predictionFailed: return "predictionFailed";
        case InflectError::Kind::notInitialized: break;
    }
    return "notInitialized";
}

}  // namespace

std::string_view rawValue(InflectVariant variant) noexcept {
    return variant == InflectVariant::micro ? "micro" : "nano";
}

// Searches by rawValue(), so the two directions cannot drift apart. The match is case-sensitive:
// "Micro" gives nullopt.
std::optional<InflectVariant> inflectVariantFromRawValue(std::string_view raw) noexcept {
    for (auto variant : allInflectVariants)
        if (rawValue(variant) == raw) return variant;
    return std::nullopt;
}

Repo repo(InflectVariant variant) noexcept {
    return variant == InflectVariant::micro ? Repo::inflectMicro : Repo::inflectNano;
}

// The code is the enum position, for example 5 for durationOverflow, so a kind inserted in the
// middle renumbers those after it.
InflectError::InflectError(Kind kind, const std::string& message)
    : base::Error("Ossavin.InflectError", label(kind), static_cast<int>(kind), message), kind_(kind) {}

InflectError InflectError::downloadFailed(const std::string& message) {
    return {Kind::downloadFailed, "Inflect model download failed: " + message};
}

InflectError InflectError::modelFileNotFound(const std::string& fileName) {
    return {Kind::modelFileNotFound, "Inflect model file not found: " + fileName};
}

InflectError InflectError::corruptedModel(const std::string& fileName, const std::string& underlying) {
    return {Kind::corruptedModel, "Inflect model " + fileName + " failed to load: " + underlying};
}

InflectError InflectError::phonemizationFailed(const std::string& message) {
    return {Kind::phonemizationFailed, "Inflect phonemization failed: " + message};
}

InflectError InflectError::inputProcessingFailed(const std::string& message) {
    return {Kind::inputProcessingFailed, "Inflect input processing failed: " + message};
}

// synthesize() passes its running sum as `frames`, so the text may name fewer frames than the
// whole input would need.
InflectError InflectError::durationOverflow(std::int64_t frames, std::int64_t maxFrames) {
    return {Kind::durationOverflow, "Predicted duration " + std::to_string(frames) +
                                        " frames exceeds the largest bucket (" + std::to_string(maxFrames) +
                                        "); shorten the input chunk."};
}

InflectError InflectError::predictionFailed(const std::string& message) {
    return {Kind::predictionFailed, "Inflect model prediction failed: " + message};
}

InflectError InflectError::notInitialized() {
    return {Kind::notInitialized, "Inflect backend is not initialized; call initialize() first."};
}

}  // namespace ossavin
