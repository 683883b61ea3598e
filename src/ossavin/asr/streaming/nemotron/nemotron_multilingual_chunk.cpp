#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_chunk.h"

#include <algorithm>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/encoder_cache_manager.h"

namespace ossavin {

namespace {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;
using Path = NemotronMultilingualDecodePath;

// The prediction-network widths the warm-up feeds; fixed by the model family.
constexpr std::int64_t kDecoderWidth = 640;

std::optional<MultiArray> output(const mlrt::FeatureProvider& provider, const std::string& name) {
    auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue().isValid()) return std::nullopt;
    return value->multiArrayValue();
}

const mlrt::PredictionOptions& optionsOr(const std::optional<mlrt::PredictionOptions>& options) {
    static const mlrt::PredictionOptions none;
    return options ? *options : none;
}

// A cache output replaces its input only with the input's shape; anything
// else would be fed back into the next chunk as garbage.
MultiArray checkedCache(const std::optional<MultiArray>& produced, const MultiArray& previous,
                        const std::string& name) {
    if (!produced) return previous;
    if (produced->shape() != previous.shape())
        throw ASRError::processingFailed("Encoder output " + name + " does not have the shape of its cache input");
    return *produced;
}

MultiArray checkedState(const std::optional<MultiArray>& produced, const MultiArray& previous,
                        const std::string& what) {
    if (!produced || produced->count() != previous.count())
        throw ASRError::processingFailed(what + " did not return a state of the expected size");
    if (produced->shape() == previous.shape()) return *produced;
    MultiArray copy(previous.shape(), MultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < produced->count(); ++i) copy.setValue(i, produced->value(i));
    return copy;
}

// Frame t of a [1, D, T] array as [1, D, 1]; the width is the source's own,
// so nothing is written past the destination whatever the metadata says.
MultiArray encoderFrame(const MultiArray& encoded, std::int64_t t) {
    const std::int64_t d = encoded.shape()[1];
    MultiArray out({1, d, 1}, MultiArrayDataType::Float32);
    float* dst = out.dataAs<float>();
    for (std::int64_t i = 0; i < d; ++i) dst[i] = static_cast<float>(encoded.value(mlrt::Shape{0, i, t}));
    return out;
}

// Frame t of a [1, T, P] projection as [1, 1, P].
MultiArray projectionFrame(const MultiArray& projection, std::int64_t t) {
    const std::int64_t p = projection.shape()[2];
    MultiArray out({1, 1, p}, MultiArrayDataType::Float32);
    float* dst = out.dataAs<float>();
    for (std::int64_t i = 0; i < p; ++i) dst[i] = static_cast<float>(projection.value(mlrt::Shape{0, t, i}));
    return out;
}

// The first time step of a [1, H, U] prediction-network output as [1, H, 1].
MultiArray firstDecoderStep(const MultiArray& decoderOut) {
    if (decoderOut.rank() != 3 || decoderOut.shape()[0] != 1 || decoderOut.shape()[1] < 1 || decoderOut.shape()[2] < 1)
        throw ASRError::processingFailed("Decoder output decoder_out is not [1, H, at least 1]");
    return encoderFrame(decoderOut, 0);
}

std::int64_t argmax(const MultiArray& logits) {
    std::int64_t best = 0;
    double bestValue = logits.value(0);
    for (std::int64_t i = 1; i < logits.count(); ++i)
        if (const double v = logits.value(i); v > bestValue) {
            bestValue = v;
            best = i;
        }
    return best;
}

MultiArray scalarInt(std::vector<std::int64_t> shape, std::int64_t value) {
    MultiArray array(std::move(shape), MultiArrayDataType::Int32);
    array.setValue(0, static_cast<double>(value));
    return array;
}

struct Step {
    std::int64_t token = 0;
    MultiArray h;
    MultiArray c;
};

// The message of a path whose model left out an output it must give.
std::string missingOutputMessage(Path path) {
    switch (path) {
        case Path::decoderJointNoEncProj: return "B3+B1 fused decoder_joint_noencproj failed";
        case Path::decoderJointArgmax: return "Triple-fused decoder_joint_argmax failed";
        case Path::decoderJoint: return "Fused decoder_joint failed";
        case Path::bareDecoderJoint: return "Decoder failed";
    }
    return "Decoder failed";
}

Step runStep(const NemotronMultilingualModels& models, Path path, const MultiArray& encoderStep,
             const std::optional<MultiArray>& projectionStep, const NemotronStreamState& state) {
    const MultiArray token = scalarInt({1, 1}, state.lastToken);
    const MultiArray tokenLength = scalarInt({1}, 1);
    const std::int64_t blank = models.config.blankIdx;
    const std::string failed = missingOutputMessage(path);
    // Outputs that are missing, or too short to read, fail the chunk
    // instead of being read past their end.
    auto require = [&](const std::optional<MultiArray>& array, const std::string& message) {
        if (!array) throw ASRError::processingFailed(message);
        return *array;
    };
    auto nextState = [&](const std::optional<MultiArray>& produced, const MultiArray& previous,
                         const std::string& message) {
        const MultiArray array = require(produced, message);
        if (array.count() != previous.count()) throw ASRError::processingFailed(message);
        return checkedState(array, previous, message);
    };
    auto fromLogits = [&](const std::optional<MultiArray>& logits, const std::string& message) {
        // Every id up to the blank needs a score, or the blank could never win.
        if (require(logits, message).count() <= blank) throw ASRError::processingFailed(message);
        return argmax(*logits);
    };
    mlrt::DictionaryFeatureProvider input{
        {"token", token}, {"token_length", tokenLength}, {"h_in", state.hState}, {"c_in", state.cState}};
    switch (path) {
        case Path::decoderJointNoEncProj:
        case Path::decoderJointArgmax:
        case Path::decoderJoint: {
            const bool projected = path == Path::decoderJointNoEncProj;
            const auto& model = projected                          ? models.decoderJointNoEncProj
                                : path == Path::decoderJointArgmax ? models.decoderJointArgmax
                                                                   : models.decoderJoint;
            const auto& options = projected                          ? models.decoderJointNoEncProjPredictionOptions
                                  : path == Path::decoderJointArgmax ? models.decoderJointArgmaxPredictionOptions
                                                                     : models.decoderJointPredictionOptions;
            if (projected)
                input.set("encoder_proj", *projectionStep);
            else
                input.set("encoder", encoderStep);
            auto out = model->prediction(input, optionsOr(options));
            Step step{0, nextState(output(*out, "h_out"), state.hState, failed),
                      nextState(output(*out, "c_out"), state.cState, failed)};
            if (path == Path::decoderJointArgmax) {
                const MultiArray id = require(output(*out, "token_id"), failed);
                if (id.count() < 1) throw ASRError::processingFailed(failed);
                step.token = static_cast<std::int32_t>(id.value(0));
            } else {
                step.token = fromLogits(output(*out, "logits"), failed);
            }
            return step;
        }
        case Path::bareDecoderJoint: {
            auto out = models.decoder->prediction(input, optionsOr(models.decoderPredictionOptions));
            const MultiArray decoderOut = require(output(*out, "decoder_out"), "Decoder failed");
            Step step{0, nextState(output(*out, "h_out"), state.hState, "Decoder failed"),
                      nextState(output(*out, "c_out"), state.cState, "Decoder failed")};
            mlrt::DictionaryFeatureProvider jointInput{{"encoder", encoderStep},
                                                       {"decoder", firstDecoderStep(decoderOut)}};
            auto jointOut = models.joint->prediction(jointInput, optionsOr(models.jointPredictionOptions));
            step.token = fromLogits(output(*jointOut, "logits"), "Joint failed");
            return step;
        }
    }
    throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
}

}  // namespace

const char* toString(NemotronMultilingualDecodePath path) noexcept {
    switch (path) {
        case Path::decoderJointNoEncProj: return "decoder_joint_noencproj";
        case Path::decoderJointArgmax: return "decoder_joint_argmax";
        case Path::decoderJoint: return "decoder_joint";
        case Path::bareDecoderJoint: return "decoder+joint";
    }
    return "?";
}

std::optional<Path> chooseDecodePath(const NemotronMultilingualModels& models, bool encoderGaveProjection) {
    if (models.decoderJointNoEncProj && encoderGaveProjection) return Path::decoderJointNoEncProj;
    if (models.decoderJointArgmax) return Path::decoderJointArgmax;
    if (models.decoderJoint) return Path::decoderJoint;
    if (models.decoder && models.joint) return Path::bareDecoderJoint;
    return std::nullopt;
}

NemotronMultilingualChunkResult decodeNemotronMultilingualChunk(const NemotronMultilingualModels& models,
                                                                const NemotronStreamState& state, std::int32_t promptId,
                                                                std::span<const float> samples) {
    if (!models.encoder || !models.melExtractor.mel || !models.tokenizer) throw ASRError::notInitialized();
    const NemotronStreamingConfig geometry = models.config.geometry();
    const MultiArray features = models.melExtractor.melSpectrogram(samples);
    mlrt::DictionaryFeatureProvider encoderInput{{"mel", prependMelCache(geometry, features, state.melCache)},
                                                 {"mel_length", scalarInt({1}, geometry.totalMelFrames)},
                                                 {"cache_channel", state.cacheChannel},
                                                 {"cache_time", state.cacheTime},
                                                 {"cache_len", state.cacheLen},
                                                 {"prompt_id", scalarInt({1}, promptId)}};
    auto encoderOut = models.encoder->prediction(encoderInput, optionsOr(models.encoderPredictionOptions));
    auto encoded = output(*encoderOut, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    if (encoded->rank() != 3 || encoded->shape()[0] != 1 || encoded->shape()[1] < 1 ||
        encoded->shape()[2] > kNemotronMaxEncoderFrames)
        throw ASRError::processingFailed("Encoder output encoded is not [1, D, T] with T at most " +
                                         std::to_string(kNemotronMaxEncoderFrames));
    const std::int64_t frames = encoded->shape()[2];
    auto projection = output(*encoderOut, "encoder_proj");
    if (projection && (projection->rank() != 3 || projection->shape()[1] < frames || projection->shape()[2] < 1))
        projection.reset();  // a projection that does not cover every frame is not used

    NemotronMultilingualChunkResult result;
    const auto path = chooseDecodePath(models, projection.has_value());
    if (!path)
        throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
    result.path = *path;
    NemotronStreamState& next = result.next;
    next = state;
    next.cacheChannel = checkedCache(output(*encoderOut, "cache_channel_out"), state.cacheChannel, "cache_channel_out");
    next.cacheTime = checkedCache(output(*encoderOut, "cache_time_out"), state.cacheTime, "cache_time_out");
    next.cacheLen = checkedCache(output(*encoderOut, "cache_len_out"), state.cacheLen, "cache_len_out");
    next.melCache = extractMelCache(geometry, features);

    for (std::int64_t t = 0; t < frames; ++t) {
        const MultiArray encoderStep = encoderFrame(*encoded, t);
        std::optional<MultiArray> projectionStep;
        if (*path == Path::decoderJointNoEncProj) projectionStep = projectionFrame(*projection, t);
        for (int emitted = 0; emitted < kNemotronMaxSymbolsPerFrame; ++emitted) {
            Step step = runStep(models, *path, encoderStep, projectionStep, next);
            if (step.token == models.config.blankIdx) break;  // the step's state is discarded
            result.tokenIds.push_back(step.token);
            result.tokenFrames.push_back(state.absoluteFrameBase + t);
            next.hState = std::move(step.h);
            next.cState = std::move(step.c);
            next.lastToken = static_cast<std::int32_t>(step.token);
        }
    }
    result.encoderFrames = frames;
    next.absoluteFrameBase = state.absoluteFrameBase + frames;
    return result;
}

std::optional<NemotronStreamState> seedWithLanguageTag(const NemotronMultilingualModels& models,
                                                       const NemotronStreamState& state, std::int64_t tagId) {
    if (!models.decoder) return std::nullopt;
    mlrt::DictionaryFeatureProvider input{{"token", scalarInt({1, 1}, tagId)},
                                          {"token_length", scalarInt({1}, 1)},
                                          {"h_in", state.hState},
                                          {"c_in", state.cState}};
    auto out = models.decoder->prediction(input);
    auto h = output(*out, "h_out");
    auto c = output(*out, "c_out");
    if (!h || !c || h->count() != state.hState.count() || c->count() != state.cState.count()) return std::nullopt;
    NemotronStreamState seeded = state;
    seeded.hState = checkedState(h, state.hState, "Decoder");
    seeded.cState = checkedState(c, state.cState, "Decoder");
    seeded.lastToken = static_cast<std::int32_t>(tagId);
    return seeded;
}

void warmupModels(const NemotronMultilingualModels& models, const NemotronStreamState& state, std::int32_t promptId,
                  const AppLogger& logger) {
    if (!models.encoder) return;
    const auto& config = models.config;
    // Every failure is dropped: warm-up only touches the models' code paths.
    auto attempt = [](auto&& body) {
        try {
            body();
        } catch (const std::exception&) {}
    };
    attempt([&] {
        MultiArray mel({1, config.melFeatures, config.totalMelFrames}, MultiArrayDataType::Float32);
        mlrt::DictionaryFeatureProvider input{{"mel", mel},
                                              {"mel_length", scalarInt({1}, config.totalMelFrames)},
                                              {"cache_channel", state.cacheChannel},
                                              {"cache_time", state.cacheTime},
                                              {"cache_len", state.cacheLen},
                                              {"prompt_id", scalarInt({1}, promptId)}};
        models.encoder->prediction(input);
    });
    std::optional<MultiArray> token, tokenLength, encoderStep;
    try {
        token = scalarInt({1, 1}, config.blankIdx);
        tokenLength = scalarInt({1}, 1);
        encoderStep = MultiArray({1, config.encoderDim, 1}, MultiArrayDataType::Float32);
    } catch (const std::exception&) {
        return;
    }
    auto fused = [&](const mlrt::Model& model) {
        attempt([&] {
            model.prediction(mlrt::DictionaryFeatureProvider{{"token", *token},
                                                             {"token_length", *tokenLength},
                                                             {"h_in", state.hState},
                                                             {"c_in", state.cState},
                                                             {"encoder", *encoderStep}});
        });
    };
    if (models.decoderJointArgmax) {
        fused(*models.decoderJointArgmax);
    } else if (models.decoderJoint) {
        fused(*models.decoderJoint);
    } else if (models.decoder && models.joint) {
        attempt([&] {
            models.decoder->prediction(mlrt::DictionaryFeatureProvider{
                {"token", *token}, {"token_length", *tokenLength}, {"h_in", state.hState}, {"c_in", state.cState}});
        });
        attempt([&] {
            models.joint->prediction(mlrt::DictionaryFeatureProvider{
                {"encoder", *encoderStep},
                {"decoder", MultiArray({1, kDecoderWidth, 1}, MultiArrayDataType::Float32)}});
        });
    }
    if (models.jointNoEncProjBatched)
        attempt([&] {
            mlrt::DictionaryFeatureProvider input{
                {"encoder_proj",
                 MultiArray({1, models.jointNoEncProjBatchedK, kDecoderWidth}, MultiArrayDataType::Float32)},
                {"decoder", MultiArray({1, kDecoderWidth, 1}, MultiArrayDataType::Float32)}};
            models.jointNoEncProjBatched->prediction(input, optionsOr(models.jointNoEncProjBatchedPredictionOptions));
        });
    logger.info("Model warm-up complete");
}

}  // namespace ossavin
