/*
 * Runs single joint-network steps and checks the tensors that pass between the two networks.
 * normalizeDecoderProjection first brings a prediction output into the layout the joint network
 * takes; runJointPrepared then adds one encoder frame, runs the model and copies the answer into a
 * plain TdtJointDecision. The input provider and the backing arrays are reused from step to step,
 * so a step's results must be read out before the next one starts. Malformed outputs become
 * ASRError::processingFailed.
 */
#include "ossavin/asr/parakeet/tdt_model_inference.h"

#include <limits>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/encoder_decoder/output_reading.h"

namespace ossavin {

namespace {

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// Used for error texts alone. Float32 is 65536 + 32 = 65568, and Int32 is 131072 + 32 = 131104.
int rawValue(mlrt::MultiArrayDataType type) {
    // The platform's raw data-type codes: 0x10000 | bits, floats and ints apart.
    switch (type) {
        case mlrt::MultiArrayDataType::Float16: return 65552;
        case mlrt::MultiArrayDataType::Float32: return 65568;
        case mlrt::MultiArrayDataType::Float64: return 65600;
        case mlrt::MultiArrayDataType::Int32: return 131104;
    }
    // Reached just for a value outside the enumerators, since the switch has no default.
    return 0;
}

// Names the absent output in the error, so a model with the wrong outputs can be recognised from
// the message.
mlrt::MultiArray requiredOutput(const mlrt::FeatureProvider& output, const char* name) {
    auto value = output.featureValue(name);
    if (!value || !value->multiArrayValue().isValid())
        throw ASRError::processingFailed(std::string("Joint decision output missing ") + name);
    return value->multiArrayValue();
}

}  // namespace

// Returns the arrays the decoder refills in place, so the same provider serves new data at every
// step. An unknown name yields no value.
std::optional<mlrt::FeatureValue> ReusableJointInputProvider::featureValue(const std::string& name) const {
    if (name == "encoder_step") return mlrt::FeatureValue(encoderStep);
    if (name == "decoder_step") return mlrt::FeatureValue(decoderStep);
    return std::nullopt;
}

// Finds the hidden axis by its size of 640 and requires the other free axis to be 1. [1, 1, 640]
// and [1, 640, 1] both pass. [1, 640, 640] takes the last axis as hidden and then fails, because
// its time axis is 640.
mlrt::MultiArray TdtModelInference::normalizeDecoderProjection(const mlrt::MultiArray& projection,
                                                               const std::optional<mlrt::MultiArray>& destination) {
    const mlrt::Shape& shape = projection.shape();
    // The rank must be checked first, as the code below indexes the shape up to axis 2.
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeText(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != mlrt::MultiArrayDataType::Float32)
        throw ASRError::processingFailed(std::string("Unsupported decoder projection type: ") +
                                         mlrt::toString(projection.dataType()));
    int hiddenAxis;
    int timeAxis;
    if (shape[2] == decoderHiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == decoderHiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + shapeText(shape));
    }
    if (shape[static_cast<std::size_t>(timeAxis)] != 1)
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeText(shape));
    mlrt::MultiArray out;
    if (destination) {
        const mlrt::Shape& d = destination->shape();
        // The copy below writes 640 floats through a raw pointer, so a destination of another type
        // or shape has to be refused before that.
        if (destination->dataType() != mlrt::MultiArrayDataType::Float32 || d != mlrt::Shape{1, decoderHiddenSize, 1}) {
            std::string dims;
            for (std::size_t i = 0; i < d.size(); ++i) dims += (i ? "x" : "") + std::to_string(d[i]);
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + dims);
        }
        // Copies the handle, not the data, so the values written below land in the caller's array.
        out = *destination;
    } else {
        out = mlrt::MultiArray({1, decoderHiddenSize, 1}, mlrt::MultiArrayDataType::Float32);
    }
    // Source and destination can be laid out differently. In a packed [1, 1, 640] source the
    // hidden values are adjacent (stride 1), while a destination with a padded last axis has a
    // larger stride.
    std::int64_t destinationStride = out.strides()[1];
    std::int64_t sourceStride = projection.strides()[static_cast<std::size_t>(hiddenAxis)];
    if (!fitsInt32(destinationStride))
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    stridedCopy(decoderHiddenSize, projection.dataAs<const float>(), sourceStride, out.dataAs<float>(),
                destinationStride);
    return out;
}

// The decoder step must already be in the provider's arrays; this method fills in just the encoder
// frame. encoderDestPtr therefore has to point into the provider's "encoder_step" array, or the
// model would read an old frame.
TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, std::int64_t timeIndex, const mlrt::MultiArray& /*preparedDecoderStep*/,
    const mlrt::Model& model, const mlrt::MultiArray& /*encoderStep*/, float* encoderDestPtr,
    std::int64_t encoderDestStride, const mlrt::FeatureProvider& inputProvider, const mlrt::MultiArray& tokenIdBacking,
    const mlrt::MultiArray& tokenProbBacking, const mlrt::MultiArray& durationBacking, bool needsTopK) {
    encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
    // Replaces the whole backing map, which may still hold the LSTM arrays from a
    // prediction-network run.
    predictionOptions.outputBackings = {
        {"token_id", tokenIdBacking}, {"token_prob", tokenProbBacking}, {"duration", durationBacking}};
    auto output = model.prediction(inputProvider, predictionOptions);

    mlrt::MultiArray tokenId = requiredOutput(*output, "token_id");
    mlrt::MultiArray tokenProb = requiredOutput(*output, "token_prob");
    mlrt::MultiArray duration = requiredOutput(*output, "duration");
    // Element 0 is read below, so an empty tensor must not get through, and a longer one would
    // mean the model did not return a single decision.
    if (tokenId.count() != 1 || tokenProb.count() != 1 || duration.count() != 1)
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");

    TdtJointDecision decision;
    // Copied into plain numbers, because the next step writes into the same backing arrays.
    decision.token = static_cast<int>(tokenId.value(0));
    decision.probability = static_cast<float>(tokenProb.value(0));
    decision.durationBin = static_cast<int>(duration.value(0));
    // Top-K lists are read on request alone. Both may be absent, which leaves the decision without
    // candidates, and the decoder's language rules then keep the model's token.
    if (needsTopK) {
        auto ids = extractInt32Array(*output, "top_k_ids");
        auto logits = extractFloat32Array(*output, "top_k_logits");
        // Ids without logits, or logits without ids, could not be ranked, so half a pair is an
        // error rather than a missing list.
        if (ids.has_value() != logits.has_value())
            throw ASRError::processingFailed(
                "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        // Entry i of one list belongs to entry i of the other, so their lengths must agree.
        if (ids && ids->size() != logits->size())
            throw ASRError::processingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->size()) +
                                             " vs " + std::to_string(logits->size()));
        decision.topKIds = std::move(ids);
        decision.topKLogits = std::move(logits);
    }
    return decision;
}

// An absent output gives no value, while a present one with the wrong type throws, so a model
// mismatch is not taken for a missing option. The vector owns its elements and does not depend on
// the model's output afterwards.
std::optional<std::vector<int>> TdtModelInference::extractInt32Array(const mlrt::FeatureProvider& output,
                                                                     const std::string& key) {
    auto value = output.featureValue(key);
    if (!value || !value->multiArrayValue().isValid()) return std::nullopt;
    const mlrt::MultiArray& array = value->multiArrayValue();
    if (array.dataType() != mlrt::MultiArrayDataType::Int32)
        throw ASRError::processingFailed("Expected Int32 for " + key + ", got " +
                                         std::to_string(rawValue(array.dataType())));
    std::vector<int> result(static_cast<std::size_t>(array.count()));
    for (std::int64_t i = 0; i < array.count(); ++i)
        result[static_cast<std::size_t>(i)] = static_cast<int>(array.value(i));
    return result;
}

// Follows the same contract as extractInt32Array. Float16 or Float64 logits are refused, not
// converted.
std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const mlrt::FeatureProvider& output,
                                                                         const std::string& key) {
    auto value = output.featureValue(key);
    if (!value || !value->multiArrayValue().isValid()) return std::nullopt;
    const mlrt::MultiArray& array = value->multiArrayValue();
    if (array.dataType() != mlrt::MultiArrayDataType::Float32)
        throw ASRError::processingFailed("Expected Float32 for " + key + ", got " +
                                         std::to_string(rawValue(array.dataType())));
    std::vector<float> result(static_cast<std::size_t>(array.count()));
    for (std::int64_t i = 0; i < array.count(); ++i)
        result[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    return result;
}

}  // namespace ossavin
