/*
 * Turns failures of the synthesis engine into exception objects that carry a label, a numeric code
 * and a finished message. The factories choose a kind and compose the text; the private
 * constructor then derives label and code from the kind's position and hands them to base::Error
 * together with an optional cause. Variant names are found by position in the same way, so both
 * tables depend on the order of the enums in the header.
 */
#include "ossavin/tts/kokoro/roveru_zed_error.h"

#include <array>

namespace ossavin {

namespace {

// Indexed by the enum's value in both directions, so the names must stand in the order of
// RoveruZedVariant. A new variant needs its name at the same position.
constexpr std::array<std::string_view, 5> kVariantNames = {"english", "mandarin", "japanese", "spanish", "french"};

// Holds one label for each Kind, in the same order: voiceNotFound has the value 5 and so takes the
// sixth label. Inserting a kind in the middle shifts the labels and the numeric codes of those
// after it.
constexpr std::array<std::string_view, 14> kCaseLabels = {
    "modelNotLoaded",        "downloadFailed",          "vocabMissing",     "vocabParseFailed",
    "voicePackMissing",      "voiceNotFound",           "invalidVoicePack", "phonemeSequenceTooLong",
    "inputProcessingFailed", "acousticFramesExceedCap", "predictionFailed", "unexpectedOutputShape",
    "nonFiniteModelOutput",  "audioConversionFailed"};

}  // namespace

// The index is not range-checked, so the argument must be one of the declared enumerators.
std::string_view rawValue(RoveruZedVariant variant) noexcept {
    return kVariantNames[static_cast<std::size_t>(variant)];
}

// Compares whole names with regard to case: "japanese" matches at index 2 and becomes the
// enumerator with value 2, while "Japanese" gives nullopt.
std::optional<RoveruZedVariant> roveruZedVariantFromRawValue(std::string_view raw) noexcept {
    for (std::size_t i = 0; i < kVariantNames.size(); ++i)
        if (kVariantNames[i] == raw) return static_cast<RoveruZedVariant>(i);
    return std::nullopt;
}

RoveruZedError::RoveruZedError(Kind kind, const std::string& message, std::exception_ptr cause)
    : base::Error("Ossavin.RoveruZedError", std::string(kCaseLabels[static_cast<std::size_t>(kind)]),
                  static_cast<int>(kind), message, std::move(cause)),
      kind_(kind) {}

RoveruZedError RoveruZedError::modelNotLoaded(const std::string& name) {
    return {Kind::modelNotLoaded, "RoveruZed model '" + name + "' not loaded. Call initialize() first."};
}

RoveruZedError RoveruZedError::downloadFailed(const std::string& detail) {
    return {Kind::downloadFailed, "RoveruZed download failed: " + detail};
}

RoveruZedError RoveruZedError::vocabMissing(const std::filesystem::path& file) {
    return {Kind::vocabMissing, "RoveruZed vocab.json not found at " + file.string() + "."};
}

RoveruZedError RoveruZedError::vocabParseFailed(const std::filesystem::path& file, const std::string& detail) {
    return {Kind::vocabParseFailed, "RoveruZed vocab.json at " + file.string() + " is malformed: " + detail};
}

RoveruZedError RoveruZedError::voicePackMissing(const std::filesystem::path& file) {
    return {Kind::voicePackMissing, "RoveruZed voice pack not found at " + file.string() + "."};
}

RoveruZedError RoveruZedError::voiceNotFound(const std::string& voice, RoveruZedVariant variant,
                                             const std::vector<std::string>& available) {
    // Names are joined as in "a, b"; with no voices available the message ends right after
    // "Available: ".
    std::string list;
    for (const auto& name : available) list += (list.empty() ? "" : ", ") + name;
    return {Kind::voiceNotFound, "RoveruZed voice '" + voice + "' is not available for the " +
                                     std::string(rawValue(variant)) + " variant. Available: " + list};
}

RoveruZedError RoveruZedError::invalidVoicePack(const std::string& detail) {
    return {Kind::invalidVoicePack, "RoveruZed voice pack is invalid: " + detail};
}

RoveruZedError RoveruZedError::phonemeSequenceTooLong(std::int64_t count) {
    return {Kind::phonemeSequenceTooLong, "RoveruZed phoneme sequence has " + std::to_string(count) +
                                              " characters (max " + std::to_string(kMaximumPhonemes) + ")."};
}

RoveruZedError RoveruZedError::inputProcessingFailed(const std::string& detail) {
    return {Kind::inputProcessingFailed, "RoveruZed input processing failed: " + detail};
}

RoveruZedError RoveruZedError::acousticFramesExceedCap(std::int64_t have, std::int64_t cap) {
    return {Kind::acousticFramesExceedCap, "RoveruZed PostAlbert produced T_a=" + std::to_string(have) +
                                               " frames > MAX_FRAMES=" + std::to_string(cap) + ". Chunk the input."};
}

RoveruZedError RoveruZedError::predictionFailed(const std::string& stage, std::exception_ptr underlying) {
    // The text must be taken before the pointer is moved into the error below, because a
    // moved-from exception_ptr can no longer be relied on to hold the exception.
    const std::string detail = base::describe(underlying);
    return {Kind::predictionFailed, "RoveruZed stage '" + stage + "' failed: " + detail, std::move(underlying)};
}

RoveruZedError RoveruZedError::unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                                     const std::string& got) {
    return {Kind::unexpectedOutputShape,
            "RoveruZed stage '" + stage + "' returned unexpected shape (expected " + expected + ", got " + got + ")."};
}

RoveruZedError RoveruZedError::nonFiniteModelOutput(const std::string& stage, const std::string& output) {
    return {Kind::nonFiniteModelOutput, "RoveruZed stage '" + stage + "' returned non-finite values in '" + output +
                                            "'. The model runtime mis-executed the model on this system."};
}

RoveruZedError RoveruZedError::audioConversionFailed(const std::string& detail) {
    return {Kind::audioConversionFailed, "RoveruZed audio conversion failed: " + detail};
}

}  // namespace ossavin
