#pragma once
// The error of the Kokoro synthesis engine and of the language front ends
// that feed it. Each case has one fixed message built from its data; the
// message is what() and the only text of the error.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace ossavin {

// The Kokoro engine's language variants, in this order.
enum class RoveruZedVariant { english, mandarin, japanese, spanish, french };

// "english", "mandarin", "japanese", "spanish", "french".
std::string_view rawValue(RoveruZedVariant variant) noexcept;
std::optional<RoveruZedVariant> roveruZedVariantFromRawValue(std::string_view raw) noexcept;

class RoveruZedError : public base::Error {
public:
    // Declaration order; the numeric code of each case is its position.
    enum class Kind {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        voiceNotFound,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        nonFiniteModelOutput,
        audioConversionFailed,
    };

    // The engine's phoneme limit, printed by phonemeSequenceTooLong whatever
    // limit the raiser applied.
    static constexpr std::int64_t kMaximumPhonemes = 510;

    static RoveruZedError modelNotLoaded(const std::string& name);
    static RoveruZedError downloadFailed(const std::string& detail);
    static RoveruZedError vocabMissing(const std::filesystem::path& file);
    static RoveruZedError vocabParseFailed(const std::filesystem::path& file, const std::string& detail);
    static RoveruZedError voicePackMissing(const std::filesystem::path& file);
    static RoveruZedError voiceNotFound(const std::string& voice, RoveruZedVariant variant,
                                        const std::vector<std::string>& available);
    static RoveruZedError invalidVoicePack(const std::string& detail);
    static RoveruZedError phonemeSequenceTooLong(std::int64_t count);
    static RoveruZedError inputProcessingFailed(const std::string& detail);
    static RoveruZedError acousticFramesExceedCap(std::int64_t have, std::int64_t cap);
    // Wraps the model runtime's error, kept as the cause; its text follows
    // the stage name.
    static RoveruZedError predictionFailed(const std::string& stage, std::exception_ptr underlying);
    static RoveruZedError unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                                const std::string& got);
    static RoveruZedError nonFiniteModelOutput(const std::string& stage, const std::string& output);
    static RoveruZedError audioConversionFailed(const std::string& detail);

    Kind kind() const noexcept { return kind_; }

private:
    RoveruZedError(Kind kind, const std::string& message, std::exception_ptr cause = nullptr);
    Kind kind_;
};

}  // namespace ossavin
