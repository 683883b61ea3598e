/*
 * Creates, duplicates and advances the recurrent state of the TDT decoder. make starts from zeros,
 * update takes over the arrays of a model output, and copy yields separate arrays, so a saved
 * state can outlive later changes.
 */
#include "ossavin/asr/parakeet/tdt_decoder_state.h"

#include <cstring>

#include "ossavin/asr/parakeet/asr_error.h"

namespace ossavin {

namespace {

void fillZero(mlrt::MultiArray& array) {
    if (array.isValid()) std::memset(array.data(), 0, array.storageBytes());
}

}  // namespace

TdtDecoderState TdtDecoderState::make(int decoderLayers) {
    TdtDecoderState state;
    try {
        mlrt::Shape shape{decoderLayers, 1, hiddenSize};
        // Thrown inside the try block so that a bad layer count surfaces as the same ASRError as a
        // failed allocation.
        if (decoderLayers < 1) throw std::invalid_argument("decoder layer count " + std::to_string(decoderLayers));
        state.hiddenState = mlrt::MultiArray(shape, mlrt::MultiArrayDataType::Float32);
        state.cellState = mlrt::MultiArray(shape, mlrt::MultiArrayDataType::Float32);
    } catch (const std::exception& error) {
        throw ASRError::processingFailed(std::string("Failed to allocate decoder state: ") + error.what());
    }
    fillZero(state.hiddenState);
    fillZero(state.cellState);
    return state;
}

TdtDecoderState TdtDecoderState::copy() const {
    TdtDecoderState state;
    state.hiddenState = mlrt::MultiArray(hiddenState.shape(), mlrt::MultiArrayDataType::Float32);
    state.cellState = mlrt::MultiArray(cellState.shape(), mlrt::MultiArrayDataType::Float32);
    state.hiddenState.copyFrom(hiddenState);
    state.cellState.copyFrom(cellState);
    state.lastToken = lastToken;
    state.timeJump = timeJump;
    return state;
}

void TdtDecoderState::update(const mlrt::FeatureProvider& output) {
    // An output that is absent leaves the previous array in place. lastToken and timeJump are not
    // touched here.
    if (auto h = output.featureValue("h_out")) hiddenState = h->multiArrayValue();
    if (auto c = output.featureValue("c_out")) cellState = c->multiArrayValue();
}

}  // namespace ossavin
