#pragma once
// One cheap joint-network step: the encoder frame and the prediction-network
// output are copied into preallocated input arrays that one reusable feature
// provider hands to the model, and the outputs land in preallocated
// one-element backing arrays.

#include <optional>
#include <string>
#include <vector>

#include "mlrt/model/model.h"
#include "ossavin/asr/parakeet/encoder_frame_view.h"

namespace ossavin {

// Serves "encoder_step" and "decoder_step"; the decoder refills both arrays
// in place and reuses one provider for a whole window.
class ReusableJointInputProvider final : public mlrt::FeatureProvider {
public:
    ReusableJointInputProvider(mlrt::MultiArray encoderStep, mlrt::MultiArray decoderStep)
        : encoderStep(std::move(encoderStep)), decoderStep(std::move(decoderStep)) {}

    std::set<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }
    std::optional<mlrt::FeatureValue> featureValue(const std::string& name) const override;

    const mlrt::MultiArray encoderStep;
    const mlrt::MultiArray decoderStep;
};

struct TdtJointDecision {
    int token = 0;
    float probability = 0;  // as the model reports it, not clamped
    int durationBin = 0;
    std::optional<std::vector<int>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

struct TdtModelInference {
    static constexpr std::int64_t decoderHiddenSize = 640;

    // Replaced before every prediction that uses backings.
    mlrt::PredictionOptions predictionOptions;

    // Brings a prediction-network output ([1, T, 640] or [1, 640, T] with
    // T = 1) into a [1, 640, 1] Float32 array: `destination` when given,
    // else a new zeroed one. Throws ASRError::processingFailed.
    static mlrt::MultiArray normalizeDecoderProjection(const mlrt::MultiArray& projection,
                                                       const std::optional<mlrt::MultiArray>& destination);

    // One joint step at frame `timeIndex`. Throws ASRError::processingFailed
    // for missing or malformed outputs; model errors pass through.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                      const mlrt::MultiArray& preparedDecoderStep, const mlrt::Model& model,
                                      const mlrt::MultiArray& encoderStep, float* encoderDestPtr,
                                      std::int64_t encoderDestStride, const mlrt::FeatureProvider& inputProvider,
                                      const mlrt::MultiArray& tokenIdBacking, const mlrt::MultiArray& tokenProbBacking,
                                      const mlrt::MultiArray& durationBacking, bool needsTopK);

    // All elements of an Int32 / Float32 output in storage order; none when
    // the output is missing. Throws when its data type differs.
    static std::optional<std::vector<int>> extractInt32Array(const mlrt::FeatureProvider& output,
                                                             const std::string& key);
    static std::optional<std::vector<float>> extractFloat32Array(const mlrt::FeatureProvider& output,
                                                                 const std::string& key);
};

}  // namespace ossavin
