#pragma once
// What every part of the Inflect engine shares: its fixed numbers, its
// error (one fixed English message per case, integers in plain decimal)
// and its two model sizes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "ossavin/download/model_variant_types.h"
#include "ossavin/download/repo.h"

namespace ossavin {

enum class InflectVariant { micro, nano };

inline constexpr std::array<InflectVariant, 2> allInflectVariants{InflectVariant::micro, InflectVariant::nano};

// "micro", "nano": also the repository's sub-folder.
std::string_view rawValue(InflectVariant variant) noexcept;
// Exactly "micro" or "nano".
std::optional<InflectVariant> inflectVariantFromRawValue(std::string_view raw) noexcept;
// Repo::inflectMicro, Repo::inflectNano.
Repo repo(InflectVariant variant) noexcept;

// InflectConstants::frameBuckets, the synthesizer lengths in frames
// (ascending), comes with the download layer's file names.
namespace InflectConstants {
inline constexpr std::int64_t maxFrames = 2048;
inline constexpr int sampleRate = 24000;
inline constexpr int hopLength = 256;
inline constexpr int encoderTokens = 512;
inline constexpr int maxPhonemeChunkChars = 240;
inline constexpr float defaultNoiseScale = 0.667f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr double edgeFadeMs = 5.0;
// Latent channels: micro 192, nano 128.
constexpr int interChannels(InflectVariant variant) noexcept { return variant == InflectVariant::micro ? 192 : 128; }
}  // namespace InflectConstants

class InflectError : public base::Error {
public:
    // Declaration order; the numeric code of each case is its position.
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        phonemizationFailed,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    // "Inflect model download failed: <message>"
    static InflectError downloadFailed(const std::string& message);
    // "Inflect model file not found: <name>"
    static InflectError modelFileNotFound(const std::string& fileName);
    // "Inflect model <name> failed to load: <underlying>"
    static InflectError corruptedModel(const std::string& fileName, const std::string& underlying);
    // "Inflect phonemization failed: <message>"
    static InflectError phonemizationFailed(const std::string& message);
    // "Inflect input processing failed: <message>"
    static InflectError inputProcessingFailed(const std::string& message);
    // "Predicted duration <frames> frames exceeds the largest bucket (<max>); shorten the input chunk."
    static InflectError durationOverflow(std::int64_t frames, std::int64_t maxFrames);
    // "Inflect model prediction failed: <message>"
    static InflectError predictionFailed(const std::string& message);
    // "Inflect backend is not initialized; call initialize() first."
    static InflectError notInitialized();

    Kind kind() const noexcept { return kind_; }

private:
    InflectError(Kind kind, const std::string& message);
    Kind kind_;
};

}  // namespace ossavin
