/*
 * Runs the text encoder, the decoder and the vocoder in turn, copying each output into a packed
 * float buffer before the next stage uses it. Inputs that are too long are refused before the
 * first model is fetched; too few frames per token shows only after the text encoder has run, when
 * the alignment is built. The models take arrays of fixed size, so the real tokens and frames fill
 * the front and a mask or pad value marks the rest. Frames are ordered prompt first, generated
 * after, and only the generated ones reach the vocoder. The helpers turn exceptions from
 * allocation and prediction into inferenceFailed with the stage's name.
 */
#include "ossavin/tts/luxtts/luxtts_synthesizer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "ossavin/tts/luxtts/luxtts_mel_extractor.h"
#include "ossavin/tts/luxtts/luxtts_solver.h"
#include "ossavin/tts/shared/model_arrays.h"

namespace ossavin {

namespace {

namespace C = LuxTtsConstants;

// The shortest decimal that reads back as the same float ("0.0", "-1.5", "nan").
std::string shortestFloat(float value) {
    // The standard conversion may add a sign or a suffix to a NaN, so it is spelled here by hand.
    if (std::isnan(value)) return "nan";
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    // Whole values come out without a point, so 2 becomes "2.0", while "0.5" and "1e+20" stay as
    // they are. Infinity has neither mark, hence the finite check.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// A count kept as a real number, printed whole ("inf" past every integer).
std::string wholeNumber(double value) { return fmt::format("{:.0f}", value); }

std::string listText(const mlrt::Shape& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

mlrt::MultiArray makeArray(const mlrt::Shape& shape, mlrt::MultiArrayDataType type) {
    try {
        return mlrt::MultiArray(shape, type);
    } catch (const std::exception& error) {
        throw LuxTtsError::inferenceFailed("allocation", error.what());
    }
}

// Wraps only the model call itself. The store's accessors are called outside it, so an error they
// throw reaches the caller under its own kind.
std::shared_ptr<mlrt::DictionaryFeatureProvider> predict(const std::string& stage, const mlrt::Model& model,
                                                         const mlrt::DictionaryFeatureProvider& inputs) {
    try {
        return model.prediction(inputs);
    } catch (const std::exception& error) {
        throw LuxTtsError::inferenceFailed(stage, error.what());
    }
}

// A missing output is reported as a failure of the stage that should have made it, with the
// caller's text as the reason.
mlrt::MultiArray output(const mlrt::DictionaryFeatureProvider& outputs, const std::string& name,
                        const std::string& stage, const std::string& missing) {
    auto array = ModelArrays::outputArray(outputs, name);
    if (!array) throw LuxTtsError::inferenceFailed(stage, missing);
    return std::move(*array);
}

// Rows 0..rowCount-1 of the last two dimensions, rowLength values each; the
// leading dimensions are read at index 0 only.
void copyRows(const mlrt::MultiArray& source, float* destination, std::int64_t rowCount, std::int64_t rowLength,
              const std::string& stage) {
    const auto& shape = source.shape();
    const auto& strides = source.strides();
    const std::size_t rank = shape.size();
    // The rank test must precede the indexing, since rank - 2 would wrap around for smaller ranks.
    // Values within a row must be adjacent because each row is copied as one run; the rows
    // themselves may be longer than needed or spaced apart.
    const bool fits = source.dataType() == mlrt::MultiArrayDataType::Float32 && rank >= 2 && strides[rank - 1] == 1 &&
                      shape[rank - 1] >= rowLength && shape[rank - 2] >= rowCount;
    if (!fits) {
        throw LuxTtsError::inferenceFailed(
            stage, "unexpected output layout: shape " + listText(shape) + " strides " + listText(strides) + " " +
                       "dtype " + std::to_string(ModelArrays::rawDataType(source.dataType())) + " for " +
                       std::to_string(rowCount) + "\u00D7" + std::to_string(rowLength) + " read");
    }
    const float* data = source.dataAs<float>();
    for (std::int64_t r = 0; r < rowCount; ++r) {
        // Source rows are found by stride and written without gaps: with a stride of 128 and a row
        // length of 100, row 2 is read from offset 256 and written at 200.
        std::copy_n(data + r * strides[rank - 2], rowLength, destination + r * rowLength);
    }
}

}  // namespace

LuxTtsSynthesizer::LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store) : store_(std::move(store)) {}

LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(const std::vector<int>& promptTokenIds,
                                                    const std::vector<int>& textTokenIds, std::vector<float> prompt,
                                                    float speed, std::uint64_t seed) const {
    using mlrt::MultiArrayDataType;
    // These checks also protect the divisions below: the token count divides the frame count, and
    // the sample count divides the energy sum.
    if (promptTokenIds.empty()) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
    if (textTokenIds.empty()) throw LuxTtsError::tokenizerFailed("text produced no tokens");
    if (prompt.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
    // The negated comparison also rejects NaN, which speed <= 0 would let through.
    if (!(speed > 0.0f)) throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " + shortestFloat(speed) + ")");

    // Prompt: at most 5 s, raised to the target loudness when quieter.
    if (prompt.size() > C::maxPromptSamples) prompt.resize(C::maxPromptSamples);
    // Squares are summed in double, since a float sum over up to 120000 samples would lose small
    // terms.
    const double meanSquare = std::transform_reduce(prompt.begin(), prompt.end(), 0.0, std::plus<>(),
                                                    [](float s) { return static_cast<double>(s) * s; }) /
                              static_cast<double>(prompt.size());
    // Zero would make the gain below a division by zero; the negated test stops NaN samples as
    // well.
    if (!(meanSquare > 0.0)) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
    const float rms = static_cast<float>(std::sqrt(meanSquare));
    // Remembered until the end, where the same ratio is undone. An RMS of 0.05 gives a gain of 2
    // here and a factor of 0.5 on the output; a louder prompt is left alone both times.
    const bool raised = rms < C::targetRms;
    if (raised) {
        const float gain = C::targetRms / rms;
        for (float& s : prompt) s *= gain;
    }
    const auto promptMel = LuxTtsMelExtractor().extract(prompt);
    if (promptMel.empty()) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");
    const int P = static_cast<int>(promptMel.size());

    const auto Np = static_cast<std::int64_t>(promptTokenIds.size());
    const auto Nt = static_cast<std::int64_t>(textTokenIds.size());
    const std::int64_t B = Np + Nt;
    // At most 255 tokens fit, so slot B always exists and is padding. Its embedding serves the
    // frames left over by the alignment.
    if (B > C::maxTokens - 1) {
        throw LuxTtsError::inputTooLong("prompt + text tokens " + std::to_string(B) + " + pad slot > " +
                                        std::to_string(C::maxTokens));
    }
    // The lengths stay real numbers until they are known to fit.
    const double generated = LuxTtsSolver::generatedFrames(P, Np, Nt, static_cast<double>(speed));
    const double features = P + generated;
    if (features > C::maxFrames) {
        throw LuxTtsError::inputTooLong("features length " + wholeNumber(features) + " > " +
                                        std::to_string(C::maxFrames) + " frames " +
                                        "(shorter text or shorter prompt required)");
    }
    // The output is cut to (G - 1) * 512 samples, so a single frame would give no audio. An
    // infinite speed passes the earlier check but yields 0 frames and ends here.
    if (generated < 2) {
        throw LuxTtsError::tokenizerFailed("estimated only " + wholeNumber(generated) +
                                           " generated frames \u2014 text too short");
    }
    // Finds the smallest bucket that fits only because the list is in ascending order: 282 frames
    // take bucket 282, 283 take 555, and 556 fit none.
    const auto bucket =
        std::find_if(C::vocoderBuckets.begin(), C::vocoderBuckets.end(), [&](int k) { return k >= generated; });
    if (bucket == C::vocoderBuckets.end()) {
        throw LuxTtsError::inputTooLong("generated frames " + wholeNumber(generated) +
                                        " exceed the largest vocoder bucket " + "(" +
                                        std::to_string(C::vocoderBuckets.back()) + ")");
    }
    // Exact, as the value is already whole and lies between 2 and the largest bucket.
    const int G = static_cast<int>(generated);
    const int F = P + G;
    const int K = *bucket;

    // Text encoder: prompt ids then text ids, the rest padding.
    auto tokens = makeArray({1, C::maxTokens}, MultiArrayDataType::Int32);
    auto tokenMask = makeArray({1, C::maxTokens}, MultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < C::maxTokens; ++i) {
        if (i < B) tokens.dataAs<std::int32_t>()[i] = i < Np ? promptTokenIds[i] : textTokenIds[i - Np];
        // In both masks a 1 marks padding and a 0 marks a real entry.
        tokenMask.dataAs<float>()[i] = i < B ? 0.0f : 1.0f;
    }
    const auto encoder = store_->textEncoder();
    const auto encoded = predict("TextEncoder", *encoder, {{"tokens", tokens}, {"padding_mask", tokenMask}});
    // One row more than there are tokens, because tokensIndex can return B, the row of the pad
    // slot.
    std::vector<float> embeddings(static_cast<std::size_t>(B + 1) * C::featDim);
    copyRows(output(*encoded, "token_embeds", "TextEncoder", "no token_embeds"), embeddings.data(), B + 1, C::featDim,
             "TextEncoder");

    // Conditions: each frame's token embedding, the prompt's features, the mask.
    const auto alignment = LuxTtsSolver::tokensIndex(static_cast<int>(B), F);
    const mlrt::Shape frameShape{1, C::maxFrames, C::featDim};
    auto textCondition = makeArray(frameShape, MultiArrayDataType::Float32);
    auto speechCondition = makeArray(frameShape, MultiArrayDataType::Float32);
    auto frameMask = makeArray({1, C::maxFrames}, MultiArrayDataType::Float32);
    // The text condition covers all F real frames but the speech condition only the first P, so
    // from frame P on the text alone describes what to generate.
    for (int f = 0; f < C::maxFrames; ++f) {
        frameMask.dataAs<float>()[f] = f < F ? 0.0f : 1.0f;
        if (f < F) {
            // With 100 tokens and 450 frames each token holds 4 frames, so frames 0 to 399 copy
            // rows 0 to 99 and frames 400 to 449 copy row 100.
            std::copy_n(embeddings.data() + static_cast<std::size_t>(alignment[f]) * C::featDim, C::featDim,
                        textCondition.dataAs<float>() + static_cast<std::size_t>(f) * C::featDim);
        }
        if (f < P) {
            std::transform(promptMel[f].begin(), promptMel[f].end(),
                           speechCondition.dataAs<float>() + static_cast<std::size_t>(f) * C::featDim,
                           [](float v) { return v * C::featScale; });
        }
    }

    // Decoder: four anchored Euler steps from seeded noise.
    const std::size_t stateSize = static_cast<std::size_t>(F) * C::featDim;
    std::vector<float> state(stateSize);
    LuxTtsNoise noise(seed);
    // Noise fills the prompt frames as well as the generated ones, value by value within each
    // frame. Changing this order, or drawing extra values, would change the audio a given seed
    // produces.
    for (float& value : state) value = noise.gaussian();
    auto guidance = makeArray({1}, MultiArrayDataType::Float32);
    guidance.dataAs<float>()[0] = C::guidanceScale;
    auto time = makeArray({1}, MultiArrayDataType::Float32);
    auto x = makeArray(frameShape, MultiArrayDataType::Float32);
    const auto schedule = LuxTtsSolver::timeSteps(C::numSteps, C::tShift);
    const auto decoder = store_->fmDecoder();
    std::vector<float> velocity(stateSize);
    // Each step moves the state from schedule[k - 1] to schedule[k], while the stage name counts
    // from 0, so a failure at k = 1 is reported as step 0.
    for (int k = 1; k <= C::numSteps; ++k) {
        const auto tCur = static_cast<float>(schedule[k - 1]);
        const auto tNext = static_cast<float>(schedule[k]);
        time.dataAs<float>()[0] = tCur;
        // The state has F rows and x has 1024, but both rows are 100 values long, so one straight
        // copy lands on the first F frames.
        std::copy(state.begin(), state.end(), x.dataAs<float>());
        const std::string stage = "FmDecoder step " + std::to_string(k - 1);
        const auto outputs = predict(stage, *decoder,
                                     {{"t", time},
                                      {"x", x},
                                      {"text_condition", textCondition},
                                      {"speech_condition", speechCondition},
                                      {"guidance_scale", guidance},
                                      {"padding_mask", frameMask}});
        // Only the F real frames are read back; the velocity of the padding frames is dropped.
        copyRows(output(*outputs, "v", stage, "no v output"), velocity.data(), F, C::featDim, stage);
        // The element type is spelled out because a vector converts to a span but the template
        // cannot deduce it from one. The last step needs its flag to end on the predicted end
        // point itself.
        LuxTtsSolver::anchorEulerUpdateInPlace<float>(state, velocity, tCur, tNext, k == C::numSteps);
    }

    // Vocoder: the generated frames, band-major and unscaled, padded with ln(floor).
    auto mel = makeArray({1, C::featDim, K}, MultiArrayDataType::Float32);
    // About -16.1, in plain log-mel units, so it must not be divided by featScale as the state is.
    const float padValue = std::log(C::logMelFloor);
    for (int b = 0; b < C::featDim; ++b) {
        float* row = mel.dataAs<float>() + static_cast<std::size_t>(b) * K;
        for (int j = 0; j < K; ++j) {
            // Turns rows of frames into rows of bands and skips the prompt: band 2 of the first
            // generated frame comes from state[P * 100 + 2]. With G = 300 in bucket 555, columns
            // 300 to 554 hold the pad value.
            row[j] = j < G ? state[static_cast<std::size_t>(P + j) * C::featDim + b] / C::featScale : padValue;
        }
    }
    const auto vocoder = store_->vocoder(K);
    const std::string vocoderStage = "Vocoder" + std::to_string(K);
    const auto audioOut =
        output(*predict(vocoderStage, *vocoder, {{"mel", mel}}), "audio", vocoderStage, "no audio output");
    const std::int64_t produced = audioOut.shape().empty() ? audioOut.count() : audioOut.shape().back();
    // Drops the audio the vocoder made from padding columns: 300 generated frames keep at most 299
    // * 512 = 153088 samples, even when the bucket produced more.
    const std::int64_t n = std::min<std::int64_t>(produced, static_cast<std::int64_t>(G - 1) * C::hop48k);
    LuxTtsSynthesisResult result;
    result.samples.resize(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    copyRows(audioOut, result.samples.data(), 1, n, vocoderStage);

    for (float& s : result.samples) {
        // Clamping comes before the loudness is restored. The factor is below 1 whenever it
        // applies, so the result stays within the range; for a prompt RMS of 0.05 the peaks end at
        // 0.5 at most.
        s = std::clamp(s, -1.0f, 1.0f);
        if (raised) s *= rms / C::targetRms;
    }
    logger_.info("LuxTTS synth: prompt " + std::to_string(P) + " frames, generated " + std::to_string(G) + " frames " +
                 "(bucket " + std::to_string(K) + "), " + std::to_string(n) + " samples @48kHz");
    result.promptFrames = P;
    result.generatedFrames = G;
    result.featuresLength = F;
    return result;
}

}  // namespace ossavin
