#pragma once
// What every piece of the Supertonic-3 engine shares: its fixed numbers, its
// one error type, the model configuration ("tts.json"), the preset voices
// and their style files, and the choice of vector-estimator model.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace ossavin {

namespace Supertonic3Constants {
inline constexpr std::array<std::string_view, 32> availableLanguages{
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
inline constexpr int textTFixed = 128;  // code points of every id row and text mask
inline constexpr std::array<std::string_view, 2> cjkLanguages{"ko", "ja"};
inline constexpr int maxChunkLengthCJK = 57;    // characters per chunk for cjkLanguages
inline constexpr int maxChunkLengthLatin = 70;  // characters per chunk for every other language
inline constexpr int sampleRate = 44100;
inline constexpr int baseChunkSize = 512;
inline constexpr int chunkCompressFactor = 6;
inline constexpr int latentDim = 24;
inline constexpr int ttlStyleTokens = 50;
inline constexpr int ttlStyleDim = 256;
inline constexpr int dpStyleTokens = 8;
inline constexpr int dpStyleDim = 16;
inline constexpr int textEmbDim = 256;
inline constexpr int defaultTotalSteps = 8;
inline constexpr float defaultSpeed = 1.05f;
inline constexpr float defaultSilenceDuration = 0.05f;

// Bounds on what files and models can make the engine read or allocate.
inline constexpr std::uintmax_t maxVoiceStyleBytes = 8u << 20;  // a style file is about 200 KB
inline constexpr std::uintmax_t maxConfigBytes = 1u << 20;
inline constexpr std::uintmax_t maxIndexerBytes = 16u << 20;
inline constexpr std::size_t maxIndexerEntries = 0x110000;  // one per Unicode scalar value
// The longest utterance one chunk may be predicted to last, and the longest
// pause between chunks; longer values are refused before anything is sized
// from them.
inline constexpr double maxChunkSeconds = 600.0;
inline constexpr double maxSilenceSeconds = 60.0;
}  // namespace Supertonic3Constants

class Supertonic3Error : public base::Error {
public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText
    };

    static Supertonic3Error modelFileNotFound(const std::string& name);
    static Supertonic3Error corruptedModel(const std::string& name, const std::string& underlying);
    static Supertonic3Error downloadFailed(const std::string& detail);
    static Supertonic3Error unsupportedLanguage(const std::string& code);
    static Supertonic3Error voiceStyleLoadFailed(const std::string& path, const std::string& underlying);
    static Supertonic3Error voiceStyleShapeMismatch(const std::string& component,
                                                    const std::vector<std::int64_t>& expected,
                                                    const std::vector<std::int64_t>& got);
    static Supertonic3Error unicodeIndexerLoadFailed(const std::string& detail);
    static Supertonic3Error configLoadFailed(const std::string& detail);
    static Supertonic3Error textTooLong(std::int64_t charCount, std::int64_t maxLength);
    static Supertonic3Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static Supertonic3Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                               const std::string& got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();

    Kind kind() const noexcept { return kind_; }
    // The first text payload (file name, code, path, component or stage);
    // empty for the cases without one.
    const std::string& payload() const noexcept { return payload_; }

private:
    Supertonic3Error(Kind kind, const std::string& message, std::string payload);
    Kind kind_;
    std::string payload_;
};

// "[1, 50, 256]"
std::string supertonic3ListText(const std::vector<std::int64_t>& values);

struct Supertonic3Config {
    struct AEConfig {
        std::int64_t sampleRate = Supertonic3Constants::sampleRate;
        std::int64_t baseChunkSize = Supertonic3Constants::baseChunkSize;
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        std::int64_t chunkCompressFactor = Supertonic3Constants::chunkCompressFactor;
        std::int64_t latentDim = Supertonic3Constants::latentDim;
        bool operator==(const TTLConfig&) const = default;
    };
    AEConfig ae;
    TTLConfig ttl;

    static Supertonic3Config defaults() { return {}; }
    // "tts.json": the objects "ae" (sample_rate, base_chunk_size) and "ttl"
    // (chunk_compress_factor, latent_dim), all required integers; other keys
    // are ignored. Every value must lie in [1, 1 << 20] so that the sizes
    // derived from it stay representable. Throws
    // Supertonic3Error::configLoadFailed naming what is wrong (never quoting
    // the file).
    static Supertonic3Config fromJson(std::string_view json);
    std::string toJson() const;
    bool operator==(const Supertonic3Config&) const = default;
};

// The decoded content of one voice-style file.
struct Supertonic3VoiceStyleData {
    struct Component {
        std::vector<std::vector<std::vector<float>>> data;
        std::vector<std::int64_t> dims;
        std::string type;  // carried, never interpreted
    };
    Component styleTtl;
    Component styleDp;

    // Throws base::json::DecodingError for malformed JSON or a missing or
    // mistyped key.
    static Supertonic3VoiceStyleData fromJson(std::string_view json);
    std::string toJson() const;
};

// What inference consumes: the flattened style matrices and their dims.
struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<std::int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<std::int64_t> dpDims;

    // Reads (at most maxVoiceStyleBytes, without following a link) and checks
    // one style file: voiceStyleLoadFailed when it cannot be read or decoded,
    // voiceStyleShapeMismatch when the dims are not [1, 50, 256] and [1, 8, 16]
    // or the data does not fill them exactly ("style_ttl data", "style_dp
    // data": got is the data's shape where it first departs).
    static Supertonic3VoiceStyle load(const std::filesystem::path& path);
};

enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };

namespace Supertonic3Voices {
inline constexpr std::array<Supertonic3Voice, 10> allCases{
    Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4, Supertonic3Voice::f5,
    Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3, Supertonic3Voice::m4, Supertonic3Voice::m5};
inline constexpr Supertonic3Voice defaultVoice = Supertonic3Voice::m1;
std::string_view rawValue(Supertonic3Voice voice) noexcept;
// Exact, case-sensitive match of "F1" ... "M5".
std::optional<Supertonic3Voice> fromRawValue(std::string_view raw) noexcept;
// Upper-cases the name first, so "m3" and "M3" both give m3.
std::optional<Supertonic3Voice> fromName(std::string_view name) noexcept;
// "voice_styles/<raw value>.json", relative to the repository folder.
std::string fileName(Supertonic3Voice voice);
}  // namespace Supertonic3Voices

enum class Supertonic3Quantization { int8, int6, int4 };
namespace Supertonic3Quantizations {
inline constexpr std::array<Supertonic3Quantization, 3> allCases{
    Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4};
std::string_view rawValue(Supertonic3Quantization quantization) noexcept;
std::optional<Supertonic3Quantization> fromRawValue(std::string_view raw) noexcept;
}  // namespace Supertonic3Quantizations

// Which vector-estimator model runs: one model for any latent length
// (quantized or half precision), or three fixed-length bucket models.
struct Supertonic3VectorEstimator {
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };
    Kind kind = Kind::aneBucketed;
    // Meaningful for dynamic and aneBucketed only.
    Supertonic3Quantization quantization = Supertonic3Quantization::int4;

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) { return {Kind::dynamic, q}; }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) { return {Kind::aneBucketed, q}; }
    static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, Supertonic3Quantization::int4}; }
    static Supertonic3VectorEstimator defaultOption() { return aneBucketed(Supertonic3Quantization::int4); }

    // "dyn-int8", "ane-int4", ...; none for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;
    bool operator==(const Supertonic3VectorEstimator& other) const noexcept;
};

}  // namespace ossavin
