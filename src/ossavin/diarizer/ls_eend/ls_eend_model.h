#pragma once
// The model-facing layer of the LS-EEND streaming diarizer: the sizes every
// compiled LS-EEND model carries in its metadata, the six recurrent state
// tensors, the input object whose arrays the model reads and writes in
// place, and the wrapper of one compiled model.
//
// LS-EEND takes one chunk of log-mel features at a time and returns one
// activity probability per speaker column for each output frame of the
// chunk, carrying its state from chunk to chunk. Each new state output is
// backed by the very array its input reads, so a prediction advances the
// state in place and nothing is copied between chunks.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/writer.h"
#include "mlrt/model/feature_provider.h"
#include "mlrt/model/model.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/model_names_diarization.h"

namespace ossavin {

class LSEENDError : public base::Error {
public:
    enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized, sessionFinalized };

    static LSEENDError initializationFailed(const std::string& message);
    static LSEENDError inferenceFailed(const std::string& message);
    static LSEENDError invalidInputSize(const std::string& message);
    static LSEENDError notInitialized();
    // Audio offered after finalizeSession(): the end-of-stream silence is
    // already in the model's state, so later audio would land late.
    static LSEENDError sessionFinalized();

    Kind kind() const noexcept { return kind_; }

private:
    LSEENDError(Kind kind, const std::string& message);
    Kind kind_;
};

// The sizes of one LS-EEND model, read from its metadata entry "config".
struct LSEENDMetadata {
    int chunkSize = 0;               // output frames per model call
    float frameDurationSeconds = 0;  // seconds per output frame
    int maxSpeakers = 0;             // speaker columns of the probabilities
    int sampleRate = 0;              // Hz of the audio the features come from
    int maxNspks = 0;                // speaker dimension of the decoder state
    int hopLength = 0;               // mel hop in samples
    int winLength = 0;               // analysis window in samples
    int nMels = 0;
    int contextSize = 0;  // mel frames of left context before each chunk
    int subsampling = 0;  // mel frames per output frame
    int convDelay = 0;    // output frames the outputs lag the inputs
    int nUnits = 0;
    int nHeads = 0;
    int encNLayers = 0;
    int decNLayers = 0;
    int convKernelSize = 0;

    // Longest "config" text read, and the most floats the six state tensors
    // (and, separately, one chunk's features) may hold together.
    static constexpr std::size_t maxConfigBytes = 64 * 1024;
    static constexpr std::int64_t maxStateFloats = std::int64_t{64} << 20;
    static constexpr std::int64_t maxSize = 1 << 20;

    // (chunkSize − 1) × subsampling + 2 × contextSize + 1 mel frames per input.
    std::int64_t melFrames() const noexcept;
    // The smallest power of two not below winLength.
    int nFFT() const noexcept;
    int headDim() const noexcept { return nUnits / nHeads; }
    std::int64_t stateFloats() const noexcept;

    // Decodes the JSON text (keys in camel case or snake case, every key
    // required) and validates it. Throws LSEENDError::initializationFailed.
    static LSEENDMetadata decode(std::string_view json);
    std::string encode() const;
    void encode(base::json::ObjectWriter& writer) const;
    // Every size at least 1 and bounded, heads dividing the units, the right
    // context not negative, the state and the features bounded; checked
    // before anything is allocated from these sizes.
    void validate() const;

    bool operator==(const LSEENDMetadata&) const = default;
};

// The six state tensors. Copying the record shares the arrays; copy() duplicates them.
struct LSEENDState {
    mlrt::MultiArray encRetKv;      // [encNLayers, 1, nHeads, headDim, headDim]
    mlrt::MultiArray encRetScale;   // [encNLayers, 1]
    mlrt::MultiArray encConvCache;  // [encNLayers, 1, convKernelSize, nUnits]
    mlrt::MultiArray cnnWindow;     // [1, nUnits, 2 × convDelay]
    mlrt::MultiArray decRetKv;      // [decNLayers, maxNspks, nHeads, headDim, headDim]
    mlrt::MultiArray decRetScale;   // [decNLayers, 1]

    // Zeroed aligned arrays of the metadata's shapes.
    static LSEENDState allocate(const LSEENDMetadata& metadata);
    void reset();
    LSEENDState copy() const;
    // Copies this state's contents into `other`'s arrays, honouring both layouts.
    void copyTo(LSEENDState& other) const;

    std::vector<mlrt::MultiArray*> arrays();
    std::vector<const mlrt::MultiArray*> arrays() const;
};

// The inputs of one prediction and the arrays the outputs are written into.
class LSEENDInput : public mlrt::FeatureProvider {
public:
    // A fresh zero state when none is given.
    LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    std::set<std::string> featureNames() const override;
    std::optional<mlrt::FeatureValue> featureValue(const std::string& name) const override;

    const LSEENDState& state() const noexcept { return state_; }
    // Takes another state and makes the model write into its arrays.
    void setState(LSEENDState state);
    void resetState() { state_.reset(); }

    // Copies the mask, then the features; throws invalidInputSize when a
    // buffer's length differs from its array's. Without a warm-up count,
    // the mask's leading zeros are counted.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<int> warmupFrames = std::nullopt);

    const mlrt::MultiArray& melFeatures() const noexcept { return melFeatures_; }
    const mlrt::MultiArray& decoderMask() const noexcept { return decoderMask_; }
    const mlrt::MultiArray& outputProbs() const noexcept { return outputProbs_; }
    const mlrt::PredictionOptions& predictionOptions() const noexcept { return predictionOptions_; }
    int warmupFrames() const noexcept { return warmupFrames_; }
    void setWarmupFrames(int frames) noexcept { warmupFrames_ = frames; }
    // Replaces the probability array (its shape must stay); for layouts other than the aligned one.
    void setOutputProbs(mlrt::MultiArray array);

private:
    void refreshOutputBackings();

    LSEENDState state_;
    mlrt::MultiArray melFeatures_;
    mlrt::MultiArray decoderMask_;
    mlrt::MultiArray outputProbs_;
    mlrt::PredictionOptions predictionOptions_;
    int warmupFrames_ = 0;
};

// One opened compiled LS-EEND model. Predictions are serialised per model,
// so several diarizers may share one.
class LSEENDModel {
public:
    // Opens a compiled model folder and reads its sizes from the metadata
    // entry "config".
    static std::shared_ptr<LSEENDModel> open(const std::filesystem::path& modelFolder,
                                             const mlrt::ModelConfiguration& configuration = {});
    // The model of a variant and step from the models root (the context's
    // unless `cacheDirectory` is given), downloaded first when it is missing.
    static std::shared_ptr<LSEENDModel> load(const DownloadContext& context, ModelNames::LSEEND::Variant variant,
                                             ModelNames::LSEEND::StepSize stepSize,
                                             const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                             mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::cpuOnly);
    // Where load() looks for a variant and step under a models root.
    static std::filesystem::path modelPath(const std::filesystem::path& modelsRoot, ModelNames::LSEEND::Variant variant,
                                           ModelNames::LSEEND::StepSize stepSize);

    const LSEENDMetadata& metadata() const noexcept { return metadata_; }
    const mlrt::Model& model() const noexcept { return *model_; }

    // Runs one chunk; returns the probabilities of the frames after the
    // input's warm-up, frame-major (maxSpeakers per frame).
    std::vector<float> predict(LSEENDInput& input) const;

private:
    LSEENDModel(std::shared_ptr<mlrt::Model> model, LSEENDMetadata metadata)
        : model_(std::move(model)), metadata_(metadata) {}

    std::shared_ptr<mlrt::Model> model_;
    LSEENDMetadata metadata_;
    mutable std::mutex lock_;
};

}  // namespace ossavin
