/*
 * Turns one chunk of text into samples by passing tensors from one model to the next. infer
 * encodes the text, lets the duration predictor set the length in seconds, draws a noise latent of
 * that length, refines it step by step with the vector estimator and gives the result to the
 * vocoder. Models and configuration come from the shared store, which must have been loaded
 * before, while tensors and latents stay local to the call. Model calls pass through predict and
 * output, so that a failure names the stage it came from.
 */
#include "ossavin/tts/supertonic/supertonic3_synthesizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "mlrt/model/feature_provider.h"
#include "ossavin/tts/shared/split_mix64.h"
#include "ossavin/tts/shared/model_arrays.h"

namespace ossavin {

namespace {

namespace C = Supertonic3Constants;

// Counts from 1, so a shape without dimensions asks for one value, and a single zero dimension
// brings the count to 0.
std::int64_t product(const mlrt::Shape& shape) {
    std::int64_t n = 1;
    for (const auto d : shape) n *= d;
    return n;
}

// T must be the element type that `type` names, since the values are written through a T pointer
// into storage laid out for `type`.
template <class T>
mlrt::MultiArray makeArray(const std::vector<T>& values, const mlrt::Shape& shape, mlrt::MultiArrayDataType type,
                           const char* stage) {
    // The count must match before the copy, which writes every value without looking at the
    // array's size. Shape {1, 3} with two values gives 3 against 2 and is refused.
    const std::int64_t n = product(shape);
    if (n != static_cast<std::int64_t>(values.size())) {
        throw Supertonic3Error::invalidTensorShape(
            stage, std::to_string(n) + " (shape " + supertonic3ListText(shape) + ")", std::to_string(values.size()));
    }
    mlrt::MultiArray array(shape, type);
    std::copy(values.begin(), values.end(), array.dataAs<T>());
    return array;
}

// The synthesizer's tensors: any failure names the shape it was building.
template <class T>
mlrt::MultiArray tensor(const std::vector<T>& values, const mlrt::Shape& shape) {
    try {
        // A vector of anything but float takes the second branch, which accepts std::int32_t
        // values and does not compile for other element types.
        if constexpr (std::is_same_v<T, float>)
            return Supertonic3MultiArray::makeFloat32(values, shape);
        else
            return Supertonic3MultiArray::makeInt32(values, shape);
    } catch (const std::exception& error) {
        throw Supertonic3Error::invalidTensorShape("tensor", supertonic3ListText(shape),
                                                   "len=" + std::to_string(values.size()) + " (" + error.what() + ")");
    }
}

// Rethrows whatever std::exception a prediction raises as inferenceFailed, keeping its text and
// adding the stage, because the model's own message need not say which of the four models failed.
std::shared_ptr<mlrt::DictionaryFeatureProvider> predict(const std::string& stage, const mlrt::Model& model,
                                                         const mlrt::DictionaryFeatureProvider& inputs) {
    try {
        return model.prediction(inputs);
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, error.what());
    }
}

mlrt::MultiArray output(const mlrt::DictionaryFeatureProvider& outputs, const std::string& name,
                        const std::string& stage) {
    auto array = ModelArrays::outputArray(outputs, name);
    if (!array) throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
    return std::move(*array);
}

// Forces the batch dimension to 1 and keeps the rest: {4, 8, 16} becomes {1, 8, 16}. The values
// are not cut to match, so tensor refuses a style that holds more than one batch. Empty dims give
// {1}.
mlrt::Shape styleShape(const std::vector<std::int64_t>& dims) {
    mlrt::Shape shape{1};
    if (!dims.empty()) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

// The rows of a [rows, from] latent, each cut or zero-padded to `to` values.
std::vector<float> resizeRows(const std::vector<float>& values, std::int64_t rows, std::int64_t from, std::int64_t to) {
    // The output starts as zeros, so padding needs no step of its own. With rows = 2, from = 3 and
    // to = 5, row 1 is copied from offset 3 to offset 5, and offsets 8 and 9 stay zero.
    std::vector<float> out(static_cast<std::size_t>(rows * to), 0.0f);
    const std::int64_t keep = std::min(from, to);
    for (std::int64_t r = 0; r < rows; ++r) {
        std::copy_n(values.begin() + r * from, keep, out.begin() + r * to);
    }
    return out;
}

}  // namespace

mlrt::MultiArray Supertonic3MultiArray::makeFloat32(const std::vector<float>& values, const mlrt::Shape& shape) {
    return makeArray(values, shape, mlrt::MultiArrayDataType::Float32, "makeFloat32");
}

mlrt::MultiArray Supertonic3MultiArray::makeInt32(const std::vector<std::int32_t>& values, const mlrt::Shape& shape) {
    return makeArray(values, shape, mlrt::MultiArrayDataType::Int32, "makeInt32");
}

std::vector<float> Supertonic3MultiArray::extractFloats(const mlrt::MultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    // Both conditions are needed for the bulk copy: it reads the storage as consecutive floats,
    // which is wrong for another element type or for an array with gaps. Other arrays are read one
    // by one through value().
    if (array.dataType() == mlrt::MultiArrayDataType::Float32 && array.isContiguous()) {
        std::copy_n(array.dataAs<float>(), values.size(), values.begin());
        return values;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
    }
    return values;
}

// Writes one row of maxLen values per length, ones first and zeros after. Lengths {2, 5} with
// maxLen 4 give 1 1 0 0 and 1 1 1 1; the clamp keeps the 5 from running past its row.
std::vector<float> Supertonic3LatentSampler::mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen) {
    std::vector<float> out(lengths.size() * static_cast<std::size_t>(std::max<std::int64_t>(maxLen, 0)), 0.0f);
    for (std::size_t b = 0; b < lengths.size(); ++b) {
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(b * maxLen),
                    std::clamp<std::int64_t>(lengths[b], 0, maxLen), 1.0f);
    }
    return out;
}

Supertonic3LatentSampler::Latent Supertonic3LatentSampler::sampleNoisyLatent(
    const std::vector<float>& durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
    std::int64_t chunkCompress, std::int64_t latentDim, UniformSource rng) {
    // With each size at most 2^20, the products F and channels below stay within 2^40 and cannot
    // overflow 64 bits.
    constexpr std::int64_t kMaxSize = std::int64_t{1} << 20;
    for (const auto size : {sampleRate, baseChunkSize, chunkCompress, latentDim}) {
        if (size < 1 || size > kMaxSize) {
            throw Supertonic3Error::inferenceFailed("latent", "configuration size outside [1, 1048576]");
        }
    }
    // Refused before anything is sized from them: NaN or infinite durations
    // and ones longer than a chunk can be.
    for (const float d : durations) {
        // The check must come before the casts to integer, which are undefined for NaN and
        // infinity. Negative durations pass here and count as 0 samples below.
        if (!std::isfinite(d) || d > C::maxChunkSeconds) {
            throw Supertonic3Error::inferenceFailed("duration_predictor",
                                                    "predicted duration is not a finite number of seconds up to " +
                                                        std::to_string(static_cast<int>(C::maxChunkSeconds)));
        }
    }
    // F is the number of audio samples one latent frame stands for, and each frame carries
    // channels values.
    const std::int64_t F = baseChunkSize * chunkCompress;
    const std::int64_t channels = latentDim * chunkCompress;
    const float longest = durations.empty() ? 0.0f : *std::max_element(durations.begin(), durations.end());
    const auto samplesFor = [&](float d) {
        return std::max<std::int64_t>(static_cast<std::int64_t>(d * static_cast<float>(sampleRate)), 0);
    };
    const std::int64_t wavLenMax = samplesFor(longest);
    // Rounds up, so that a part-filled last frame is kept. At 44100 Hz, 1.5 s is 66150 samples;
    // with F = 3072 that makes 22 frames, not 21.
    const std::int64_t L = wavLenMax == 0 ? 0 : (wavLenMax + F - 1) / F;
    const auto B = static_cast<std::int64_t>(durations.size());
    std::vector<std::int64_t> lengths;
    // Uses the same rounding as L, so the longest item's length equals L and no mask row needs
    // more than L places.
    for (const float d : durations) lengths.push_back((samplesFor(d) + F - 1) / F);

    if (!rng) {
        std::random_device device;
        auto engine = std::make_shared<SplitMix64>((std::uint64_t{device()} << 32) ^ device());
        // The low 24 bits times 2^-24 are exact in a float and stay below 1. The engine sits
        // behind a shared_ptr because a std::function may be copied, and copies must go on with
        // one sequence instead of repeating it.
        rng = [engine] { return static_cast<float>(engine->next() & 0xFFFFFF) * 0x1p-24f; };
    }
    Latent latent{std::vector<float>(static_cast<std::size_t>(B * channels * L)), mask(lengths, L), B, channels, L};
    // Each value takes two draws, u1 before u2, so a seeded source gives the same latent again
    // only while this order holds. The floor of 0.0001 keeps the logarithm finite and limits a
    // value to about 4.29 in size.
    for (float& value : latent.noisyLatent) {
        const float u1 = rng();
        const float u2 = rng();
        value = std::cos(6.283185f * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f)));
    }
    // Noise is drawn for the whole block first and cleared afterwards, so the number of draws
    // depends on the block's size and not on the single lengths. The cleared places are those
    // where the mask is 0.
    for (std::int64_t b = 0; b < B; ++b) {
        for (std::int64_t c = 0; c < channels; ++c) {
            float* row = latent.noisyLatent.data() + (b * channels + c) * L;
            std::fill(row + std::min(lengths[b], L), row + L, 0.0f);
        }
    }
    return latent;
}

Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor,
                                               std::function<Supertonic3LatentSampler::UniformSource()> noise)
    : store_(std::move(store)), processor_(std::move(processor)), noise_(std::move(noise)) {}

Supertonic3Synthesizer::Result Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                             const Supertonic3VoiceStyle& style, int totalSteps,
                                                             float speed) const {
    // Zero steps are allowed: the loop below is skipped and the noise latent goes to the vocoder
    // as drawn.
    if (totalSteps < 0) throw Supertonic3Error::inferenceFailed("vector_estimator", "totalSteps must be at least 0");
    const auto encoding = processor_.encode({text}, {language});
    if (encoding.ids.empty()) throw Supertonic3Error::emptyText();

    // The ids go to the models as 32-bit integers. Clamping keeps a larger table entry from
    // wrapping, so 3000000000 becomes 2147483647, while the -1 of an unknown character passes
    // unchanged.
    std::vector<std::int32_t> ids;
    for (const auto id : encoding.ids[0]) {
        ids.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(id, std::numeric_limits<std::int32_t>::min(),
                                                                         std::numeric_limits<std::int32_t>::max())));
    }
    // encode fills each row to exactly textTFixed entries, which is what makes these fixed shapes
    // match the value counts.
    const mlrt::MultiArray textIds = tensor(ids, {1, C::textTFixed});
    const mlrt::MultiArray textMask = tensor(encoding.mask[0][0], {1, 1, C::textTFixed});
    const mlrt::MultiArray styleTtl = tensor(style.ttlValues, styleShape(style.ttlDims));
    const mlrt::MultiArray styleDp = tensor(style.dpValues, styleShape(style.dpDims));

    // Duration in seconds, shorter for a higher speed, at least 0.05 s.
    const auto durationPredictor = store_->durationPredictor();
    const auto durationOutputs = predict("duration_predictor", *durationPredictor,
                                         {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
    std::vector<float> durations =
        Supertonic3MultiArray::extractFloats(output(*durationOutputs, "duration", "duration_predictor"));
    // A speed of 0.05 or less counts as 0.05, which also avoids dividing by zero: 3 s at speed 1.5
    // becomes 2 s, and at speed 0 it becomes 60 s. NaN stays NaN as the first argument of
    // std::max, so sampleNoisyLatent still refuses it, as it does a duration stretched beyond the
    // limit.
    for (float& d : durations) d = speed <= 0.05f ? std::max(d / 0.05f, 0.05f) : std::max(d / speed, 0.05f);

    // The local shared_ptr keeps the model alive through its prediction, even if unload() drops
    // the store's own reference meanwhile.
    const auto textEncoder = store_->textEncoder();
    const auto textEmb = output(*predict("text_encoder", *textEncoder,
                                         {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}}),
                                "text_emb", "text_encoder");

    const Supertonic3Config config = store_->config();
    // The durations are already adjusted for speed, so the latent's length follows the speed too.
    // A null source makes the sampler seed its own.
    auto latent = Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                                              config.ttl.chunkCompressFactor, config.ttl.latentDim,
                                                              noise_ ? noise_() : nullptr);
    const std::int64_t B = latent.bsz;
    const std::int64_t channels = latent.channels;
    const std::int64_t L = latent.length;

    // P is the length the chosen model expects. A latent of 150 frames gets P = 256 from a
    // bucketed store, while the dynamic model gives P = L and needs no resizing.
    const auto estimator = store_->vectorEstimator(L);
    const std::int64_t P = estimator.paddedLength;
    // Noise and mask must grow together: the added frames are zero in both, so the mask marks them
    // as padding. The noise has a row for each channel of each item, the mask one row per item.
    if (P > L) {
        latent.noisyLatent = resizeRows(latent.noisyLatent, B * channels, L, P);
        latent.latentMask = resizeRows(latent.latentMask, B, L, P);
    }
    mlrt::MultiArray x = tensor(latent.noisyLatent, {B, channels, P});
    const mlrt::MultiArray latentMask = tensor(latent.latentMask, {B, 1, P});
    const mlrt::MultiArray totalStep = tensor(std::vector<float>{static_cast<float>(totalSteps)}, {1});
    // current_step runs from 0 to totalSteps - 1, and each pass feeds the previous output back in
    // as x.
    for (int step = 0; step < totalSteps; ++step) {
        const auto outputs = predict("vector_estimator", *estimator.model,
                                     {{"noisy_latent", x},
                                      {"text_emb", textEmb},
                                      {"style_ttl", styleTtl},
                                      {"latent_mask", latentMask},
                                      {"text_mask", textMask},
                                      {"current_step", tensor(std::vector<float>{static_cast<float>(step)}, {1})},
                                      {"total_step", totalStep}});
        const auto next = output(*outputs, "denoised_latent", "vector_estimator");
        // Checked before the output is reused, because the next step and the cut after the loop
        // index it as B * channels * P values.
        if (next.count() != B * channels * P) {
            throw Supertonic3Error::invalidTensorShape("vector_estimator", supertonic3ListText({B, channels, P}),
                                                       "count=" + std::to_string(next.count()));
        }
        // An output that already has the input's type, shape and layout is passed on as it is. Any
        // other with the right count is copied into a Float32 array of the expected shape.
        x = next.dataType() == mlrt::MultiArrayDataType::Float32 && next.shape() == mlrt::Shape{B, channels, P} &&
                    next.isContiguous()
                ? next
                : tensor(Supertonic3MultiArray::extractFloats(next), {B, channels, P});
    }
    // Removes the bucket's padding before the vocoder, which would otherwise turn the extra frames
    // into sound as well.
    if (P > L) x = tensor(resizeRows(Supertonic3MultiArray::extractFloats(x), B * channels, P, L), {B, channels, L});

    const auto vocoder = store_->vocoder();
    std::vector<float> wav =
        Supertonic3MultiArray::extractFloats(output(*predict("vocoder", *vocoder, {{"latent", x}}), "wav", "vocoder"));
    const float d0 = durations.empty() ? 0.0f : durations[0];
    // Taking the minimum means resize can shorten the audio but not lengthen it with zeros.
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(wav.size()),
                                          static_cast<std::int64_t>(d0 * static_cast<float>(config.ae.sampleRate)));
    // When the product comes to less than one sample, the vocoder's output is kept whole.
    if (n >= 1) wav.resize(static_cast<std::size_t>(n));
    // The returned duration is the adjusted prediction, not the sample count over the rate, so it
    // can exceed the audio when the vocoder gives fewer samples.
    return {std::move(wav), d0};
}

}  // namespace ossavin
