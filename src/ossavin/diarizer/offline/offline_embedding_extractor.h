#pragma once
// The two-model speaker-embedding stack the offline diarizer runs: an FBANK
// model turns one window of samples ("audio") into filter-bank features
// ("fbank_features"), and an embedding model pools those features under a
// vector of per-frame weights ("weights") into one embedding ("embedding").
// Construction checks the five features and reads the input shapes from the
// models; the runners prepare zero-filled aligned inputs, run the FBANK model
// in batches and the embedding model one weight vector at a time.
//
// Copies share the two models and the buffer pool; one extraction at a time
// per extractor and its copies.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mlrt/model/model.h"
#include "mlrt/model/model_description.h"
#include "ossavin/ml/ane_memory_optimizer.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

// What the extractor takes from the offline pipeline's configuration.
struct OfflineEmbeddingSettings {
    std::int64_t samplesPerWindow = 160000;  // window duration × sample rate
    std::int64_t embeddingBatchSize = 32;    // FBANK windows per batch, clamped to 1...32
};

class OfflineEmbeddingExtractor {
public:
    // The most values one prepared input may hold.
    static constexpr std::int64_t maxInputElements = std::int64_t{64} << 20;
    static constexpr std::int64_t maxBatch = 32;
    static constexpr std::int64_t defaultWeightFrames = 589;

    // Fails with OfflineDiarizationError::processingFailed carrying the first
    // missing feature's message (also logged as an error); the runners fail
    // with processingFailed too.
    OfflineEmbeddingExtractor(std::shared_ptr<mlrt::Model> fbankModel, std::shared_ptr<mlrt::Model> embeddingModel,
                              const OfflineEmbeddingSettings& settings);

    mlrt::MultiArray prepareFbankInput(const float* chunk, std::int64_t length) const;
    std::vector<mlrt::MultiArray> runFbankBatch(const std::vector<mlrt::MultiArray>& audioArrays) const;
    mlrt::MultiArray runFbankModel(const mlrt::MultiArray& audioArray) const;
    mlrt::MultiArray prepareWeightsInput(std::span<const float> weights) const;
    std::vector<float> runEmbeddingModel(const mlrt::MultiArray& fbankFeatures,
                                         const mlrt::MultiArray& weightsArray) const;
    void performEmbeddingWarmup() const;
    // "[Profiling] <line>" on standard error.
    static void emitProfileLog(std::string_view line);

    // The last dimension of the constraint's shape when at least 1, else the
    // one before it when at least 1, else the fallback (also without a shape).
    static std::int64_t resolveElementCount(const mlrt::FeatureDescription* constraint, std::int64_t fallback);
    // Rank of the first enumerated shape, else of the shape, else the number
    // of size ranges.
    static std::size_t dimensionHint(const mlrt::FeatureDescription& constraint);
    static mlrt::Shape sanitizedShape(const mlrt::FeatureDescription& constraint, const mlrt::Shape& fallback);
    // Dimensions below 1 replaced by the fallback's value at their position
    // (its last value beyond it, 1 without one), every value at least 1.
    static mlrt::Shape sanitizedShape(const mlrt::Shape& shape, const mlrt::Shape& fallback);

    const mlrt::Shape& fbankInputShape() const noexcept { return fbankInputShape_; }
    const mlrt::Shape& weightInputShape() const noexcept { return weightInputShape_; }
    std::int64_t audioSampleCount() const noexcept { return audioSampleCount_; }
    std::int64_t weightFrameCount() const noexcept { return weightFrameCount_; }
    std::int64_t modelBatchLimit() const noexcept { return modelBatchLimit_; }

    static constexpr const char* fbankInputName = "audio";
    static constexpr const char* fbankOutputName = "fbank_features";
    static constexpr const char* fbankFeatureName = "fbank_features";
    static constexpr const char* weightInputName = "weights";
    static constexpr const char* embeddingOutputName = "embedding";

private:
    mlrt::MultiArray preparedInput(const mlrt::Shape& shape, const float* values, std::int64_t count,
                                   std::int64_t limit) const;

    std::shared_ptr<mlrt::Model> fbankModel_;
    std::shared_ptr<mlrt::Model> embeddingModel_;
    AppLogger logger_{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
    mlrt::Shape fbankInputShape_;
    mlrt::Shape weightInputShape_;
    std::int64_t audioSampleCount_ = 0;
    std::int64_t weightFrameCount_ = 0;
    std::int64_t modelBatchLimit_ = 1;
};

}  // namespace ossavin
