#pragma once
// Greedy RNN-transducer decoding for the end-of-utterance models, whose
// vocabulary has an end-of-utterance token besides the blank. Walks the
// encoder frames, asking the prediction and joint networks (or their fused
// form, one call per step) for the next token, at most two per frame, and
// keeps the LSTM state and last token between calls so consecutive windows
// continue one decoding.
//
// An end-of-utterance token ends its frame like a blank (the state does not
// change) but not the window: a speaker who starts again within the same
// window is still decoded, and a text token after the end-of-utterance
// token withdraws it. eouDetected reports an end of utterance that no text
// followed.
//
// Not thread-safe: the owner serialises all calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "mlrt/array/multi_array.h"
#include "mlrt/model/model.h"

namespace ossavin {

class RnntDecoderError : public base::Error {
public:
    enum class Kind { missingOutput, unexpectedShape };
    // "RNNT decoder missing expected output: <name>".
    static RnntDecoderError missingOutput(const std::string& name);
    // "RNNT decoder output has an unexpected shape: <name> <shape>".
    static RnntDecoderError unexpectedShape(const std::string& name, const std::string& shape);
    Kind kind() const noexcept { return kind_; }

private:
    RnntDecoderError(Kind kind, const std::string& text);
    Kind kind_;
};

class RnntDecoder {
public:
    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr std::int64_t maxSymbolsPerStep = 2;
    static constexpr std::int64_t hiddenSize = 640;
    static constexpr std::int64_t layers = 1;

    struct DecodeResult {
        std::vector<std::int64_t> tokenIds;     // text tokens only
        std::vector<std::int64_t> tokenFrames;  // frame of each token within the output passed in
        bool eouDetected = false;
    };

    RnntDecoder(std::shared_ptr<const mlrt::Model> decoderModel, std::shared_ptr<const mlrt::Model> jointModel,
                std::shared_ptr<const mlrt::Model> fusedModel = nullptr);

    void resetState();

    // encoderOutput is [1, H, T]. Frames from skipFrames to
    // min(T, validOutLen) - 1 are decoded. timeOffset has no effect.
    DecodeResult decodeWithEOU(const mlrt::MultiArray& encoderOutput, std::int64_t timeOffset = 0,
                               std::int64_t skipFrames = 0, std::optional<std::int64_t> validOutLen = std::nullopt);

    std::int32_t lastToken() const noexcept { return lastToken_; }
    const mlrt::MultiArray& hState() const noexcept { return hState_; }
    const mlrt::MultiArray& cState() const noexcept { return cState_; }
    bool usesFusedModel() const noexcept { return fusedModel_ != nullptr; }

private:
    struct Step {
        std::int32_t token;
        mlrt::MultiArray h;
        mlrt::MultiArray c;
    };
    Step fusedStep(const mlrt::MultiArray& encoderStep) const;
    Step referenceStep(const mlrt::MultiArray& encoderStep) const;
    mlrt::MultiArray targets() const;

    std::shared_ptr<const mlrt::Model> decoderModel_;
    std::shared_ptr<const mlrt::Model> jointModel_;
    std::shared_ptr<const mlrt::Model> fusedModel_;
    mlrt::MultiArray hState_;
    mlrt::MultiArray cState_;
    std::int32_t lastToken_ = blankId;
};

}  // namespace ossavin
