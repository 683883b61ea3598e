/*
 * Turns one chunk of audio samples into token ids with absolute frame numbers, and into the stream
 * state the following chunk must start from. decodeNemotronChunk puts the previous chunk's mel
 * tail before the new features, runs the encoder with the three caches, then runs the decoder and
 * joint on each encoder frame until the blank wins. The state passed in is only read, so chunks
 * have to come in stream order, each with the state returned by the one before.
 * nemotronEncoderProbe stands apart and tests whether the encoder yields anything but zeros.
 */
#include "ossavin/asr/streaming/nemotron/nemotron_chunk_pipeline.h"

#include <string>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/encoder_cache_manager.h"
#include "ossavin/asr/encoder_decoder/output_reading.h"

namespace ossavin {

namespace {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

[[noreturn]] void misshapen(const std::string& model, const std::string& name, const MultiArray& array,
                            const std::string& expected) {
    throw ASRError::processingFailed(model + " output " + name + " has shape " + shapeText(array.shape()) +
                                     ", expected " + expected);
}

// Makes a produced decoder state fit to be fed back into the next step. A different element count
// is refused; equal counts in another layout, such as [1, 2, 640] for an expected [2, 1, 640]
// (1280 values each), are copied in flat index order into the previous shape. A matching shape is
// passed through without a copy.
MultiArray checkedState(const MultiArray& produced, const MultiArray& previous, const std::string& model,
                        const std::string& name) {
    if (produced.count() != previous.count()) misshapen(model, name, produced, shapeText(previous.shape()));
    if (produced.shape() == previous.shape()) return produced;
    MultiArray copy(previous.shape(), MultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < produced.count(); ++i) copy.setValue(i, produced.value(i));
    return copy;
}

// Starts from element 0, so the array must not be empty; runStep has already refused logits that
// do not reach the blank. The strict comparison keeps the lowest index on ties: scores 1.5, 3.0,
// 3.0 give 1.
std::int64_t argmax(const MultiArray& logits) {
    std::int64_t best = 0;
    double bestValue = logits.value(0);
    for (std::int64_t i = 1; i < logits.count(); ++i) {
        const double v = logits.value(i);
        if (v > bestValue) {
            bestValue = v;
            best = i;
        }
    }
    return best;
}

struct StepOutput {
    MultiArray logits;
    MultiArray h;
    MultiArray c;
};

// Scores one symbol step: the last token and the state (h, c) go through the prediction network,
// whose output is joined with one encoder frame. The passed state is not written, so the caller
// can drop the result on blank and reuse the old state at the next frame.
StepOutput runStep(const NemotronModelSet& models, const MultiArray& encoderStep, std::int32_t lastToken,
                   const MultiArray& h, const MultiArray& c) {
    MultiArray token({1, 1}, MultiArrayDataType::Int32);
    token.setValue(0, lastToken);
    MultiArray tokenLength({1}, MultiArrayDataType::Int32);
    tokenLength.setValue(0, 1);
    StepOutput step;
    if (models.decoderJoint) {
        mlrt::DictionaryFeatureProvider input{
            {"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}, {"encoder", encoderStep}};
        auto out = models.decoderJoint->prediction(input);
        auto logits = findArrayOutput(*out, "logits");
        auto hOut = findArrayOutput(*out, "h_out");
        auto cOut = findArrayOutput(*out, "c_out");
        if (!logits || !hOut || !cOut) throw ASRError::processingFailed("Fused decoder_joint failed");
        step = {*logits, checkedState(*hOut, h, "Fused decoder_joint", "h_out"),
                checkedState(*cOut, c, "Fused decoder_joint", "c_out")};
    } else {
        mlrt::DictionaryFeatureProvider input{
            {"token", token}, {"token_length", tokenLength}, {"h_in", h}, {"c_in", c}};
        auto out = models.decoder->prediction(input);
        auto decoderOut = findArrayOutput(*out, "decoder_out");
        auto hOut = findArrayOutput(*out, "h_out");
        auto cOut = findArrayOutput(*out, "c_out");
        if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
        if (decoderOut->rank() != 3 || decoderOut->shape()[0] != 1 || decoderOut->shape()[1] < 1 ||
            decoderOut->shape()[2] < 1)
            misshapen("Decoder", "decoder_out", *decoderOut, "[1, H, at least 1]");
        // The first time step of the prediction network's output.
        mlrt::DictionaryFeatureProvider jointInput{{"encoder", encoderStep}, {"decoder", frameAt(*decoderOut, 0)}};
        auto jointOut = models.joint->prediction(jointInput);
        auto logits = findArrayOutput(*jointOut, "logits");
        if (!logits) throw ASRError::processingFailed("Joint failed");
        step = {*logits, checkedState(*hOut, h, "Decoder", "h_out"), checkedState(*cOut, c, "Decoder", "c_out")};
    }
    // Every id up to the blank must have a score, or the blank could never win.
    if (step.logits.count() <= models.config.blankIdx)
        misshapen("Joint", "logits", step.logits, "more than " + std::to_string(models.config.blankIdx) + " values");
    return step;
}

// The whole window length is reported, cached frames and zero padding included, not the number of
// frames the chunk really filled.
MultiArray melLength(const NemotronStreamingConfig& config) {
    MultiArray length({1}, MultiArrayDataType::Int32);
    length.setValue(0, static_cast<double>(config.totalMelFrames));
    return length;
}

}  // namespace

NemotronStreamState NemotronStreamState::initial(const NemotronStreamingConfig& config) {
    NemotronStreamState state;
    auto caches = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    state.cacheChannel = std::move(caches.channel);
    state.cacheTime = std::move(caches.time);
    state.cacheLen = std::move(caches.len);
    state.cacheLen.setValue(0, 1);
    // Layers, a batch of one, hidden size. The shape holds for the whole stream, because
    // checkedState brings each later state back to it.
    const mlrt::Shape lstm{config.decoderLayers, 1, config.decoderHidden};
    state.hState = EncoderCacheManager::createZeroArray(lstm, MultiArrayDataType::Float32);
    state.cState = EncoderCacheManager::createZeroArray(lstm, MultiArrayDataType::Float32);
    state.lastToken = static_cast<std::int32_t>(config.blankIdx);
    return state;
}

MultiArray prependMelCache(const NemotronStreamingConfig& config, const MultiArray& features,
                           const std::optional<MultiArray>& melCache) {
    const std::int64_t m = config.melFeatures;
    const std::int64_t n = config.totalMelFrames;
    const std::int64_t p = config.preEncodeCache;
    const std::int64_t f = features.shape()[2];
    MultiArray input({1, m, n}, MultiArrayDataType::Float32);  // zeros in the log-mel domain
    float* dst = input.dataAs<float>();
    if (melCache) {
        // Clipping to n keeps the copy inside its row. A cache shorter than preEncodeCache still
        // starts at column 0: with 5 cached frames and a preEncodeCache of 9, columns 5 to 8 stay
        // zero.
        const std::int64_t c = std::min(melCache->shape()[2], n);
        for (std::int64_t b = 0; b < m; ++b)
            for (std::int64_t j = 0; j < c; ++j)
                dst[b * n + j] = static_cast<float>(melCache->value(mlrt::Shape{0, b, j}));
    }
    // With n = 65 and p = 9, at most 56 feature frames land in columns 9 to 64; further ones are
    // dropped and missing ones stay zero. Written after the cache, they win where a cache reaches
    // past column p.
    const std::int64_t copy = std::min(n - p, f);
    for (std::int64_t b = 0; b < m; ++b)
        for (std::int64_t j = 0; j < copy; ++j)
            dst[b * n + p + j] = static_cast<float>(features.value(mlrt::Shape{0, b, j}));
    return input;
}

// Copies from the end: with 56 frames and a preEncodeCache of 9 it takes frames 47 to 55. A chunk
// of only 5 frames yields a cache of 5, not one padded to 9.
MultiArray extractMelCache(const NemotronStreamingConfig& config, const MultiArray& features) {
    const std::int64_t m = features.shape()[1];
    const std::int64_t f = features.shape()[2];
    const std::int64_t c = std::min(f, config.preEncodeCache);
    MultiArray cache({1, m, c}, MultiArrayDataType::Float32);
    for (std::int64_t b = 0; b < m; ++b)
        for (std::int64_t j = 0; j < c; ++j)
            cache.setValue(mlrt::Shape{0, b, j}, features.value(mlrt::Shape{0, b, f - c + j}));
    return cache;
}

NemotronChunkResult decodeNemotronChunk(const NemotronModelSet& models, const NemotronStreamState& state,
                                        std::span<const float> samples) {
    if (!models.encoder || !models.decoder || !models.joint || !models.melExtractor.mel)
        throw ASRError::notInitialized();
    const NemotronStreamingConfig& config = models.config;
    const MultiArray features = models.melExtractor.melSpectrogram(samples);
    mlrt::DictionaryFeatureProvider encoderInput{{"mel", prependMelCache(config, features, state.melCache)},
                                                 {"mel_length", melLength(config)},
                                                 {"cache_channel", state.cacheChannel},
                                                 {"cache_time", state.cacheTime},
                                                 {"cache_len", state.cacheLen}};
    auto encoderOut = models.encoder->prediction(encoderInput);

    NemotronChunkResult result;
    NemotronStreamState& next = result.next;
    // Carries over the decoder state and last token, from which the search below goes on. The
    // arrays are replaced by assignment, not written into, so the caller's state keeps its values.
    next = state;
    next.cacheChannel = EncoderCacheManager::checkedCacheOutput(findArrayOutput(*encoderOut, "cache_channel_out"),
                                                                state.cacheChannel, "cache_channel_out");
    next.cacheTime = EncoderCacheManager::checkedCacheOutput(findArrayOutput(*encoderOut, "cache_time_out"),
                                                             state.cacheTime, "cache_time_out");
    next.cacheLen = EncoderCacheManager::checkedCacheOutput(findArrayOutput(*encoderOut, "cache_len_out"),
                                                            state.cacheLen, "cache_len_out");
    auto encoded = findArrayOutput(*encoderOut, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    // T = 0 passes: the loop then emits nothing and the frame base stays put. The upper bound
    // keeps a malformed output from driving a huge number of model runs.
    if (encoded->rank() != 3 || encoded->shape()[0] != 1 || encoded->shape()[1] < 1 ||
        encoded->shape()[2] > kNemotronMaxEncoderFrames)
        misshapen("Encoder", "encoded", *encoded,
                  "[1, D, T] with T at most " + std::to_string(kNemotronMaxEncoderFrames));
    next.melCache = extractMelCache(config, features);

    const std::int64_t frames = encoded->shape()[2];
    for (std::int64_t t = 0; t < frames; ++t) {
        const MultiArray encoderStep = frameAt(*encoded, t);
        // A frame can yield several tokens, each step seeing the state left by the one before. A
        // frame that reaches the cap without a blank keeps its state, and the search goes on at
        // the next frame.
        for (int emitted = 0; emitted < kNemotronMaxSymbolsPerFrame; ++emitted) {
            StepOutput step = runStep(models, encoderStep, next.lastToken, next.hState, next.cState);
            const std::int64_t k = argmax(step.logits);
            if (k == config.blankIdx) break;  // the step's state is discarded
            result.tokenIds.push_back(k);
            // With 14 frames decoded before this chunk, a token at t = 2 gets frame 16.
            result.tokenFrames.push_back(state.absoluteFrameBase + t);
            // State and token advance together, since the next step feeds this token alongside the
            // state that preceded it.
            next.hState = std::move(step.h);
            next.cState = std::move(step.c);
            next.lastToken = static_cast<std::int32_t>(k);
        }
    }
    next.absoluteFrameBase = state.absoluteFrameBase + frames;
    return result;
}

// An empty or all-zero output gives false, while a NaN counts as non-zero because it compares
// unequal to 0. No new state is returned, so the probe does not advance the stream.
bool nemotronEncoderProbe(const NemotronModelSet& models, const NemotronStreamState& state) {
    if (!models.encoder) throw ASRError::notInitialized();
    const NemotronStreamingConfig& config = models.config;
    MultiArray mel({1, config.melFeatures, config.totalMelFrames}, MultiArrayDataType::Float32);
    float* dst = mel.dataAs<float>();
    // Values cycle from 0.10 to 0.26, so no input element is zero.
    for (std::int64_t i = 0; i < mel.count(); ++i) dst[i] = static_cast<float>(i % 17) * 0.01f + 0.1f;
    mlrt::DictionaryFeatureProvider input{{"mel", mel},
                                          {"mel_length", melLength(config)},
                                          {"cache_channel", state.cacheChannel},
                                          {"cache_time", state.cacheTime},
                                          {"cache_len", state.cacheLen}};
    auto out = models.encoder->prediction(input);
    auto encoded = findArrayOutput(*out, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
    for (std::int64_t i = 0; i < encoded->count(); ++i)
        if (static_cast<float>(encoded->value(i)) != 0.0f) return true;
    return false;
}

}  // namespace ossavin
