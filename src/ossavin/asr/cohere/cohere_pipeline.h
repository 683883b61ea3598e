#pragma once
// The Cohere recogniser: an encoder run once per window of at most 35 s and
// a cache-external decoder (its attention key/value caches are ordinary
// inputs and outputs) decoded greedily one token per call from a ten-token
// language prompt. Long audio is cut into 35 s windows starting 30 s apart
// whose token streams are joined where they overlap.
//
// A window whose decoding runs into the decoder's 108 positions before the
// end token would lose its remaining words, so it is split in two
// overlapping halves that are decoded again; a piece too short to split
// that still fills the decoder is counted in the result and logged.
//
// The pipeline holds only its mel front end and the models it is given;
// every call keeps its caches and buffers to itself, so any number of
// threads may transcribe at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error/error.h"
#include "mlrt/model/model.h"
#include "ossavin/asr/cohere/cohere_asr_config.h"
#include "ossavin/asr/cohere/cohere_mel_spectrogram.h"

namespace ossavin {

class CohereAsrError : public base::Error {
public:
    enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };
    // The description is a fixed prefix per kind ("Model not found: ",
    // "Encoding failed: ", "Decoding failed: ", "Invalid input: ",
    // "Generation failed: ") followed by the message.
    CohereAsrError(Kind kind, const std::string& message);
    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

private:
    Kind kind_;
    std::string message_;
};

enum class CohereDecoderVariant { v2, v1 };
std::string_view compiledFileName(CohereDecoderVariant variant) noexcept;
// v2 takes a fixed-length self-attention mask, v1 one that grows per step.
bool usesStaticSelfMask(CohereDecoderVariant variant) noexcept;

struct CohereLoadedModels {
    std::shared_ptr<const mlrt::Model> encoder;
    std::shared_ptr<const mlrt::Model> decoder;
    std::shared_ptr<const std::unordered_map<std::int64_t, std::string>> vocabulary;
    CohereDecoderVariant decoderVariant = CohereDecoderVariant::v2;
};

struct CohereDecodingOptions {
    int maxNewTokens = 108;
    float repetitionPenalty = 1.1f;  // 1 switches it off
    int noRepeatNgram = 3;           // below 1 switches it off
};

struct CohereTranscriptionResult {
    std::string text;
    std::vector<std::int32_t> tokenIds;  // without prompt and end token
    double encoderSeconds = 0;
    double decoderSeconds = 0;
    double totalSeconds = 0;
    // Pieces that still filled the decoder after splitting: their ends may
    // be missing from the text.
    int truncatedWindows = 0;
    // Pieces of audio run through the encoder and the decoder.
    int decodedPieces = 0;
};

class CoherePipeline {
public:
    explicit CoherePipeline(CohereMelSpectrogram mel);

    // Loads encoderDir/cohere_encoder.mlmodelc, the variant's decoder from
    // decoderDir and vocabDir/vocab.json. Only compiled models load.
    static CohereLoadedModels loadModels(const std::filesystem::path& encoderDir,
                                         const std::filesystem::path& decoderDir, const std::filesystem::path& vocabDir,
                                         CohereDecoderVariant variant,
                                         mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all);

    // At most the first 35 s of the audio (the mel statistics cover it all).
    CohereTranscriptionResult transcribe(std::span<const float> audio, const CohereLoadedModels& models,
                                         CohereAsrConfig::Language language,
                                         const CohereDecodingOptions& options = {}) const;
    // Audio of any length, in overlapping windows.
    CohereTranscriptionResult transcribeLong(std::span<const float> audio, const CohereLoadedModels& models,
                                             CohereAsrConfig::Language language,
                                             const CohereDecodingOptions& options = {}) const;

    static int encoderValidFrames(int featureLength, std::int64_t encoderSeqLen, int melFrames, int encoderFrames);

    // Score adjustments, applied with the tokens fed so far.
    static void applyRepetitionPenalty(std::vector<float>& scores, std::span<const std::int32_t> history,
                                       float penalty);
    static void applyNoRepeatNgram(std::vector<float>& scores, std::span<const std::int32_t> history, int n);
    // Pieces joined: ids below 5, unknown ids, empty and "<|" pieces
    // skipped; "<0xHH>" pieces gathered as UTF-8 bytes (invalid sequences
    // become U+FFFD); "▁" as spaces; spaces and tabs trimmed.
    static std::string convertTokensToText(std::span<const std::int32_t> tokens,
                                           const std::unordered_map<std::int64_t, std::string>& vocabulary);

    const CohereMelSpectrogram& melExtractor() const noexcept { return mel_; }

private:
    struct Decoded {
        std::vector<std::int32_t> tokens;
        bool filledDecoder = false;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
    };
    Decoded decodeWindow(std::span<const float> audio, const CohereLoadedModels& models,
                         CohereAsrConfig::Language language, const CohereDecodingOptions& options) const;
    // decodeWindow, splitting pieces that fill the decoder. `decoded` is the
    // piece's own decodeWindow when the caller has it already.
    void decodeSplitting(std::span<const float> audio, const CohereLoadedModels& models,
                         CohereAsrConfig::Language language, const CohereDecodingOptions& options,
                         CohereTranscriptionResult& result, std::optional<Decoded> decoded = std::nullopt) const;

    CohereMelSpectrogram mel_;
};

}  // namespace ossavin
