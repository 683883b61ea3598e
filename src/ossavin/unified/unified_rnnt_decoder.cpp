/*
 * Decodes encoder frames greedily into tokens by joining each frame with the prediction network's
 * latest output. decode copies the stored history under the mutex, runs the models on its local
 * copy without holding the lock, and stores the new history as its last act. reset replaces the
 * history and advances the epoch, which is how a running decode learns that its result belongs to
 * an old stream.
 */
#include "ossavin/unified/unified_rnnt_decoder.h"

#include <stdexcept>
#include <utility>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/unified/unified_feature_providers.h"

namespace ossavin {

namespace {

std::optional<mlrt::MultiArray> output(const mlrt::DictionaryFeatureProvider& outputs, const std::string& name) {
    auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue().isValid()) return std::nullopt;
    return value->multiArrayValue();
}

}  // namespace

UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<const mlrt::Model> decoderModel,
                                       std::shared_ptr<const mlrt::Model> jointDecisionModel,
                                       const UnifiedConfig& config)
    : decoderModel_(std::move(decoderModel)), jointDecisionModel_(std::move(jointDecisionModel)), config_(config) {
    // Must come before freshHistory, which sizes the state arrays from these fields and narrows
    // blankIdx to 32 bits.
    config_.validate();
    if (!decoderModel_ || !jointDecisionModel_) throw std::invalid_argument("UnifiedRnntDecoder: a model is missing");
    history_ = freshHistory();
}

UnifiedRnntDecoder::History UnifiedRnntDecoder::freshHistory() const {
    History h;
    h.lastToken = static_cast<std::int32_t>(config_.blankIdx);
    h.h = mlrt::MultiArray({config_.decoderLayers, 1, config_.decoderHidden}, mlrt::MultiArrayDataType::Float32);
    h.c = mlrt::MultiArray({config_.decoderLayers, 1, config_.decoderHidden}, mlrt::MultiArrayDataType::Float32);
    return h;
}

void UnifiedRnntDecoder::reset() {
    // Built before the lock is taken, so the mutex is not held during allocation and a failure
    // leaves the stored history and epoch as they were.
    History fresh = freshHistory();
    std::lock_guard lock(mutex_);
    history_ = std::move(fresh);
    ++epoch_;
}

std::int32_t UnifiedRnntDecoder::lastToken() const {
    std::lock_guard lock(mutex_);
    return history_.lastToken;
}

mlrt::MultiArray UnifiedRnntDecoder::hState() const {
    std::lock_guard lock(mutex_);
    return history_.h;
}

mlrt::MultiArray UnifiedRnntDecoder::cState() const {
    std::lock_guard lock(mutex_);
    return history_.c;
}

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(std::int32_t token, const mlrt::MultiArray& h,
                                                               const mlrt::MultiArray& c) const {
    mlrt::MultiArray targets({1, 1}, mlrt::MultiArrayDataType::Int32);
    targets.dataAs<std::int32_t>()[0] = token;
    mlrt::MultiArray targetLength({1}, mlrt::MultiArrayDataType::Int32);
    targetLength.dataAs<std::int32_t>()[0] = 1;
    auto outputs = decoderModel_->prediction(UnifiedDecoderFeatureProvider(h, c, targets, targetLength));
    auto step = output(*outputs, "decoder");
    auto hOut = output(*outputs, "h_out");
    auto cOut = output(*outputs, "c_out");
    if (!step || !hOut || !cOut) throw ASRError::processingFailed("Unified decoder failed");
    return DecoderStep{*step, *hOut, *cOut};
}

// Gathers the H values of frame t through the strides, so the layout need not be packed: with
// strideH 96 and strideT 1, i = 2 at t = 5 is read from offset 197.
mlrt::MultiArray UnifiedRnntDecoder::extractEncoderStep(const mlrt::MultiArray& encoded, std::int64_t t) {
    const std::int64_t hidden = encoded.shape()[1];
    const std::int64_t strideH = encoded.strides()[1];
    const std::int64_t strideT = encoded.strides()[2];
    mlrt::MultiArray step({1, hidden, 1}, mlrt::MultiArrayDataType::Float32);
    float* dst = step.dataAs<float>();
    if (encoded.dataType() == mlrt::MultiArrayDataType::Float32) {
        const float* src = encoded.dataAs<float>();
        for (std::int64_t i = 0; i < hidden; ++i) dst[i] = src[t * strideT + i * strideH];
    } else {
        for (std::int64_t i = 0; i < hidden; ++i)
            dst[i] = static_cast<float>(encoded.valueAtOffset(t * strideT + i * strideH));
    }
    return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const mlrt::MultiArray& encoded,
                                                                     std::int64_t frameBegin, std::int64_t frameEnd,
                                                                     std::int64_t globalFrameOffset) {
    History history;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(mutex_);
        history = history_;
        epoch = epoch_;
    }
    // An empty range never reads the encoder array, so its shape is not checked then.
    if (frameBegin < frameEnd) {
        if (encoded.rank() != 3 || frameBegin < 0 || frameEnd > encoded.shape()[2])
            throw ASRError::processingFailed("Unified decoder frame range outside the encoder output");
    }

    std::int32_t token = history.lastToken;
    mlrt::MultiArray h = history.h;
    mlrt::MultiArray c = history.c;
    // The history holds the last token and the state before it, not the network's output, so that
    // output is computed again here.
    DecoderStep step = runDecoder(token, h, c);
    std::vector<Emission> emissions;
    for (std::int64_t t = frameBegin; t < frameEnd; ++t) {
        mlrt::MultiArray enc = extractEncoderStep(encoded, t);
        // Caps the tokens one frame may emit, so a joint network that keeps answering non-blank
        // cannot hold the loop on that frame.
        for (std::int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
            auto outputs = jointDecisionModel_->prediction(UnifiedJointDecisionFeatureProvider(enc, step.output));
            auto tokenId = output(*outputs, "token_id");
            if (!tokenId || tokenId->count() < 1)
                throw ASRError::processingFailed("Unified joint decision missing token_id");
            const auto id = static_cast<std::int32_t>(tokenId->value(0));
            // Blank leaves step alone, so the next frame is joined with the same prediction
            // output.
            if (id == config_.blankIdx) break;
            auto tokenProb = output(*outputs, "token_prob");
            const float prob = tokenProb && tokenProb->count() > 0 ? static_cast<float>(tokenProb->value(0)) : 0.0f;
            emissions.push_back(Emission{id, globalFrameOffset + t, prob});
            // Keeps token, h and c as the inputs that produced step. If the last token was 7 and
            // the joint emits 5, h and c become the state after 7, and step is then run for 5 from
            // that state. Storing the state after 5 instead would feed 5 twice, because the next
            // call runs the stored token again.
            h = step.hOut;
            c = step.cOut;
            step = runDecoder(id, h, c);
            token = id;
        }
    }
    std::lock_guard lock(mutex_);
    // Nothing is stored before this point, so an exception from a model leaves the history
    // untouched.
    if (epoch == epoch_) history_ = History{token, h, c};
    return emissions;
}

}  // namespace ossavin
