/*
 * Decodes encoder frames into token ids with a greedy RNN-transducer loop. decodeWithEOU asks
 * fusedStep or referenceStep for a candidate token together with the LSTM state that would follow
 * it, and takes over that state only when the token is text. Model outputs pass through the
 * helpers at the top, which throw RnntDecoderError for missing or misshapen ones before a value is
 * used. Token and state live on in the object until resetState, so successive calls continue one
 * decoding.
 */
#include "ossavin/asr/streaming/eou/rnnt_decoder.h"
#include "ossavin/asr/encoder_decoder/output_reading.h"

#include <cmath>

namespace ossavin {

namespace {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

MultiArray zeroState() {
    return MultiArray({RnntDecoder::layers, 1, RnntDecoder::hiddenSize}, MultiArrayDataType::Float32);
}

MultiArray requiredRnntOutput(const mlrt::FeatureProvider& provider, const std::string& name) {
    auto array = findArrayOutput(provider, name);
    if (!array) throw RnntDecoderError::missingOutput(name);
    return std::move(*array);
}

// A state output must be exactly the state it replaces, so the next step
// reads what it expects.
MultiArray stateOutput(const mlrt::FeatureProvider& provider, const std::string& name) {
    MultiArray array = requiredRnntOutput(provider, name);
    // Only the element count is compared, 1 * 640 = 640, so [1, 640] passes as well as [1, 1,
    // 640].
    if (array.count() != RnntDecoder::layers * RnntDecoder::hiddenSize)
        throw RnntDecoderError::unexpectedShape(name, shapeText(array.shape()));
    // Rebuilt in the layout and type of zeroState, so the next step's inputs look the same
    // whatever shape the model reported.
    MultiArray copy(mlrt::Shape{RnntDecoder::layers, 1, RnntDecoder::hiddenSize}, MultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < array.count(); ++i) copy.setValue(i, array.value(i));
    return copy;
}

std::int32_t tokenOf(const mlrt::FeatureProvider& provider) {
    MultiArray array = requiredRnntOutput(provider, "token_id");
    if (array.count() < 1) throw RnntDecoderError::unexpectedShape("token_id", shapeText(array.shape()));
    const double v = array.value(0);
    // The range is tested before the cast, because converting a NaN or a double outside the int32
    // range is undefined behaviour. 2147483647 is the largest int32, and a fraction that passes is
    // cut off, 12.7 becoming 12.
    if (!std::isfinite(v) || v < 0 || v > 2147483647.0)
        throw RnntDecoderError::unexpectedShape("token_id", "value " + std::to_string(v));
    return static_cast<std::int32_t>(v);
}

}  // namespace

RnntDecoderError::RnntDecoderError(Kind kind, const std::string& text)
    : base::Error("Ossavin.RnntDecoderError", kind == Kind::missingOutput ? "missingOutput" : "unexpectedShape",
                  static_cast<int>(kind), text),
      kind_(kind) {}

RnntDecoderError RnntDecoderError::missingOutput(const std::string& name) {
    return RnntDecoderError(Kind::missingOutput, "RNNT decoder missing expected output: " + name);
}

RnntDecoderError RnntDecoderError::unexpectedShape(const std::string& name, const std::string& shape) {
    return RnntDecoderError(Kind::unexpectedShape,
                            "RNNT decoder output has an unexpected shape: " + name + " " + shape);
}

RnntDecoder::RnntDecoder(std::shared_ptr<const mlrt::Model> decoderModel, std::shared_ptr<const mlrt::Model> jointModel,
                         std::shared_ptr<const mlrt::Model> fusedModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)), fusedModel_(std::move(fusedModel)) {
    resetState();
}

void RnntDecoder::resetState() {
    hState_ = zeroState();
    cState_ = zeroState();
    // The blank doubles as the start symbol: with no token emitted yet, it is what the prediction
    // network gets as its last one.
    lastToken_ = blankId;
}

MultiArray RnntDecoder::targets() const {
    MultiArray t({1, 1}, MultiArrayDataType::Int32);
    t.setValue(0, lastToken_);
    return t;
}

// Const on purpose of the protocol: the step only proposes a token and state, and the caller
// decides whether they replace the current ones.
RnntDecoder::Step RnntDecoder::fusedStep(const MultiArray& encoderStep) const {
    mlrt::DictionaryFeatureProvider input{
        {"targets", targets()}, {"h_in", hState_}, {"c_in", cState_}, {"encoder_step", encoderStep}};
    auto out = fusedModel_->prediction(input);
    const std::int32_t token = tokenOf(*out);
    MultiArray h = stateOutput(*out, "h_out");
    MultiArray c = stateOutput(*out, "c_out");
    return {token, std::move(h), std::move(c)};
}

RnntDecoder::Step RnntDecoder::referenceStep(const MultiArray& encoderStep) const {
    MultiArray length({1}, MultiArrayDataType::Int32);
    // One target token is passed per call, so its length is 1.
    length.setValue(0, 1);
    mlrt::DictionaryFeatureProvider input{
        {"targets", targets()}, {"target_length", length}, {"h_in", hState_}, {"c_in", cState_}};
    auto prediction = decoderModel_->prediction(input);
    MultiArray decoder = requiredRnntOutput(*prediction, "decoder");
    // The array is read as [1, H, steps]; at least one step must exist for the index steps - 1
    // below to be valid.
    if (decoder.rank() != 3 || decoder.shape()[0] != 1 || decoder.shape()[2] < 1)
        throw RnntDecoderError::unexpectedShape("decoder", shapeText(decoder.shape()));
    // A prediction network that returns several steps contributes its last.
    MultiArray decoderStep = frameAt(decoder, decoder.shape()[2] - 1);
    mlrt::DictionaryFeatureProvider jointInput{{"encoder_step", encoderStep}, {"decoder_step", decoderStep}};
    auto joint = jointModel_->prediction(jointInput);
    const std::int32_t token = tokenOf(*joint);
    // The new state comes from the prediction network's output; the joint network supplies only
    // the token.
    MultiArray h = stateOutput(*prediction, "h_out");
    MultiArray c = stateOutput(*prediction, "c_out");
    return {token, std::move(h), std::move(c)};
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MultiArray& encoderOutput, std::int64_t /*timeOffset*/,
                                                     std::int64_t skipFrames, std::optional<std::int64_t> validOutLen) {
    DecodeResult result;
    if (encoderOutput.rank() != 3 || encoderOutput.shape()[0] != 1 || encoderOutput.shape()[1] < 1)
        throw RnntDecoderError::unexpectedShape("encoded_output", shapeText(encoderOutput.shape()));
    const std::int64_t frames = encoderOutput.shape()[2];
    // With 10 frames, validOutLen 6 and skipFrames 2, frames 2 to 5 are decoded. When nothing
    // remains the result is empty and the state untouched.
    const std::int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;
    if (end <= skipFrames) return result;
    for (std::int64_t t = std::max<std::int64_t>(skipFrames, 0); t < end; ++t) {
        const MultiArray step = frameAt(encoderOutput, t);
        // Bounds the work per frame: after two text tokens the loop goes on to the next frame even
        // though no blank was seen.
        for (std::int64_t symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            Step next = fusedModel_ ? fusedStep(step) : referenceStep(step);
            // For a frame sequence of text, end of utterance, blank the flag is true at the end,
            // since a blank does not clear it. If text follows instead, the flag is cleared again
            // below.
            if (next.token == eouId) {
                result.eouDetected = true;
                break;
            }
            if (next.token == blankId) break;
            result.tokenIds.push_back(next.token);
            result.tokenFrames.push_back(t);
            result.eouDetected = false;  // speech after the end-of-utterance token withdraws it
            // Token and both states change together and only for text; after a blank or an end of
            // utterance the next frame is tried from the same state. Should a later step throw,
            // tokens already taken stay in the state.
            lastToken_ = next.token;
            hState_ = std::move(next.h);
            cState_ = std::move(next.c);
        }
    }
    return result;
}

}  // namespace ossavin
