/*
 * Turns token ids and a reference mel into audio samples by running a chain of models with plain
 * array arithmetic between them. Text features come from the text encoder and BERT; the style
 * comes from the reference encoder and a seeded sampler. Predicted durations stretch the per-token
 * features to frames, from which the last three models produce the waveform. Between stages the
 * data are flat row-major float vectors without a shape, so channel counts are derived again and
 * sizes checked before the next model is fed. A failing prediction is reported with the name of
 * its stage.
 */
#include "ossavin/tts/styletts2/styletts2_synthesizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "mlrt/array/half.h"
#include "mlrt/model/feature_provider.h"
#include "mlrt/ops/blas_library.h"
#include "ossavin/tts/styletts2/styletts2_error.h"
#include "ossavin/tts/shared/model_arrays.h"

namespace ossavin {

namespace {

using Stage = StyleTTS2ModelStore::Stage;
using StyleTTS2MultiArray::shapeText;

// Used both to check the decoder_pre output and to shape the decoder_upsample input, so the two
// must agree on it.
constexpr std::int64_t kDecoderChannels = 512;

// Product of the dimensions, held within the 32-bit range; an empty shape gives 1, and a zero
// dimension makes the result 0.
std::int64_t checkedCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (auto d : shape) {
        // Dividing the limit tests the product before it is formed: at count 65536 and d 65536 the
        // limit is 32767, so the shape is refused. The d > 0 test also keeps the division away
        // from zero.
        if (d < 0 || (d > 0 && count > std::numeric_limits<std::int32_t>::max() / d))
            throw std::invalid_argument("StyleTTS2 tensor shape " + shapeText(shape) + " is out of range");
        count *= d;
    }
    return count;
}

// Copies the values into a new array, so the source may go away afterwards. The bytes are copied
// raw, hence T must be the element type that `type` names. An empty shape needs exactly one value.
template <class T>
mlrt::MultiArray makeArray(std::span<const T> values, const std::vector<std::int64_t>& shape,
                           mlrt::MultiArrayDataType type) {
    if (checkedCount(shape) != static_cast<std::int64_t>(values.size()))
        throw std::invalid_argument("StyleTTS2 input of " + std::to_string(values.size()) +
                                    " values does not fill the shape " + shapeText(shape));
    mlrt::MultiArray array(shape.empty() ? mlrt::Shape{} : shape, type);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(array.data(), values.data(), values.size() * sizeof(T));
    return array;
}

// Gives a standard exception from the model the stage name, so the caller can tell which step of
// the chain failed.
std::shared_ptr<mlrt::DictionaryFeatureProvider> predict(const mlrt::Model& model,
                                                         const mlrt::DictionaryFeatureProvider& inputs,
                                                         const std::string& stage) {
    try {
        return model.prediction(inputs);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, error.what());
    }
}

// Callers pick outputs by position in this order, so renaming a model's output can change which
// tensor they get. The order is by character, not by number: "var_10" comes before "var_9".
std::vector<std::string> orderedOutputs(const mlrt::Model& model) {
    std::vector<std::string> names;
    for (const auto& output : model.description().outputs) names.push_back(output.name);
    std::sort(names.begin(), names.end());
    return names;
}

// The single output of a stage: the first name of the model's description.
std::vector<float> singleOutput(const mlrt::Model& model, const mlrt::DictionaryFeatureProvider& outputs,
                                const std::string& stage) {
    const auto& described = model.description().outputs;
    std::optional<mlrt::MultiArray> array;
    if (!described.empty()) array = ModelArrays::outputArray(outputs, described.front().name);
    // Reached both when the model describes no output and when the described one is absent from
    // the result.
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    return StyleTTS2MultiArray::extractFloats(*array);
}

// Exactly `expected` outputs, in ascending order of their names.
std::vector<mlrt::MultiArray> sortedOutputs(const mlrt::Model& model, const mlrt::DictionaryFeatureProvider& outputs,
                                            const std::string& stage, std::size_t expected) {
    const auto names = orderedOutputs(model);
    // Checking the count here is what lets callers index the returned vector without a test of
    // their own.
    if (names.size() != expected) {
        throw StyleTTS2Error::inferenceFailed(
            stage, "expected " + std::to_string(expected) + " outputs, got " + std::to_string(names.size()));
    }
    std::vector<mlrt::MultiArray> arrays;
    for (const auto& name : names) {
        auto array = ModelArrays::outputArray(outputs, name);
        if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        arrays.push_back(std::move(*array));
    }
    return arrays;
}

// count = channels × length, with channels ≥ 1.
std::int64_t channelsOf(std::size_t count, std::int64_t length, const std::string& stage) {
    // extractFloats drops the shape, so the channel count is recovered from the flat size: 5120
    // values at length 10 give 512 channels, while 5121 values are refused.
    const auto n = static_cast<std::int64_t>(count);
    if (length <= 0 || n == 0 || n % length != 0) {
        throw StyleTTS2Error::invalidTensorShape(stage, "C × " + std::to_string(length) + " values",
                                                 std::to_string(n) + " values");
    }
    return n / length;
}

// For stages whose output size is known in advance; the error then names the stage that produced
// the tensor, not the later step that would use it.
void expectCount(std::size_t count, std::int64_t expected, const std::string& stage) {
    if (static_cast<std::int64_t>(count) != expected) {
        throw StyleTTS2Error::invalidTensorShape(stage, std::to_string(expected) + " values",
                                                 std::to_string(count) + " values");
    }
}

}  // namespace

// --- Multi-arrays --------------------------------------------------------------

namespace StyleTTS2MultiArray {

mlrt::MultiArray makeFloat32(std::span<const float> values, const std::vector<std::int64_t>& shape) {
    return makeArray(values, shape, mlrt::MultiArrayDataType::Float32);
}

mlrt::MultiArray makeInt32(std::span<const std::int32_t> values, const std::vector<std::int64_t>& shape) {
    return makeArray(values, shape, mlrt::MultiArrayDataType::Int32);
}

// Returns count() floats in index order, whatever the array's memory layout. Contiguous Float32 is
// copied and contiguous Float16 widened in bulk; other types, and arrays with gaps between
// elements, are read one element at a time.
std::vector<float> extractFloats(const mlrt::MultiArray& array) {
    const auto count = static_cast<std::size_t>(array.count());
    std::vector<float> out(count);
    if (array.isContiguous() && array.dataType() == mlrt::MultiArrayDataType::Float32) {
        if (count) std::memcpy(out.data(), array.data(), count * sizeof(float));
    } else if (array.isContiguous() && array.dataType() == mlrt::MultiArrayDataType::Float16) {
        mlrt::halfToFloat(array.dataAs<std::uint16_t>(), out.data(), count);
    } else {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
    }
    return out;
}

std::vector<std::int64_t> shape(const mlrt::MultiArray& array) { return array.shape(); }

// For error messages: the dimensions 1, 80, 400 give "[1, 80, 400]", and an empty shape gives
// "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

}  // namespace StyleTTS2MultiArray

// --- Glue ----------------------------------------------------------------------

namespace StyleTTS2GlueOps {

// Turns each token's row of logits into a whole number of frames: the sigmoids of the row are
// summed, then rounded. Three logits of 0 give 0.5 each, 1.5 together, and lround, which rounds
// halves away from zero, makes that 2. A token can thus get at most as many frames as there are
// columns, except that the minimum is one.
std::vector<std::int64_t> roundDurations(const mlrt::MultiArray& logits) {
    const auto& dims = logits.shape();
    if (dims.size() != 3) throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", shapeText(dims));
    const std::int64_t rows = dims[1];
    const std::int64_t columns = dims[2];
    std::vector<std::int64_t> durations(static_cast<std::size_t>(rows));
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < rows; ++i) {
        float sum = 0.0f;
        for (std::int64_t j = 0; j < columns; ++j) {
            const auto x = static_cast<float>(logits.value(mlrt::Shape{0, i, j}));
            sum += 1.0f / (1.0f + std::exp(-x));
        }
        // A non-number in the logits makes the sum one; it is refused here,
        // before the conversion to an integer, whose result it would not define.
        if (!std::isfinite(sum) || sum > static_cast<float>(StyleTTS2Constants::maxTotalFrames)) {
            throw StyleTTS2Error::invalidTensorShape(
                "durations",
                "finite durations of at most " + std::to_string(StyleTTS2Constants::maxTotalFrames) + " frames",
                "token " + std::to_string(i) + " without one");
        }
        // At least one frame per token, so none vanishes from the alignment: a sum of 0.2 rounds
        // to 0 and is raised to 1.
        const auto rounded = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::lround(sum)));
        durations[static_cast<std::size_t>(i)] = rounded;
        total += rounded;
        // Tested inside the loop, so an overlong input stops early and the total stays far from
        // overflow.
        if (total > StyleTTS2Constants::maxTotalFrames) {
            throw StyleTTS2Error::invalidTensorShape(
                "durations", "at most " + std::to_string(StyleTTS2Constants::maxTotalFrames) + " frames",
                "more than " + std::to_string(StyleTTS2Constants::maxTotalFrames));
        }
    }
    return durations;
}

// Builds a tokens × frames matrix, row-major, with a 1 where a token covers a frame. Durations {2,
// 1} give 3 frames and the rows 1 1 0 and 0 0 1. The runs follow one another without gap or
// overlap, so each column holds a single 1; a duration of 0 leaves its row all zero.
Alignment buildAlignmentMatrix(std::span<const std::int64_t> durations) {
    std::int64_t total = 0;
    for (auto d : durations) {
        // Compares against the room left instead of adding first, so a huge duration cannot
        // overflow the sum. `total` never exceeds the maximum, which keeps the difference
        // non-negative.
        if (d < 0 || d > StyleTTS2Constants::maxTotalFrames - total) {
            throw StyleTTS2Error::invalidTensorShape("durations",
                                                     "non-negative durations of at most " +
                                                         std::to_string(StyleTTS2Constants::maxTotalFrames) +
                                                         " frames in all",
                                                     d < 0 ? "a negative duration" : "more frames");
        }
        total += d;
    }
    Alignment alignment;
    alignment.totalFrames = total;
    alignment.matrix.assign(durations.size() * static_cast<std::size_t>(total), 0.0f);
    std::int64_t start = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        float* row = alignment.matrix.data() + i * static_cast<std::size_t>(total);
        std::fill(row + start, row + start + durations[i], 1.0f);
        start += durations[i];
    }
    return alignment;
}

// Multiplies channels × tokens by tokens × frames. With a matrix from buildAlignmentMatrix this
// repeats each token's column for its duration: features 5 7 with durations {2, 1} become 5 5 7.
std::vector<float> matmulAligned(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                                 std::span<const float> alignment, std::int64_t totalFrames) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    // The 32-bit limit serves two ends: the size products fit in 64 bits, and the casts to BLAS
    // int below lose nothing.
    if (channels < 0 || realN < 0 || totalFrames < 0 || channels > kMax || realN > kMax || totalFrames > kMax ||
        static_cast<std::int64_t>(features.size()) != channels * realN ||
        static_cast<std::int64_t>(alignment.size()) != realN * totalFrames) {
        throw std::invalid_argument("StyleTTS2 aligned product of mismatched sizes");
    }
    std::vector<float> out(static_cast<std::size_t>(channels * totalFrames), 0.0f);
    // BLAS wants leading dimensions of at least 1, so empty products are answered here; with no
    // tokens the result is all zeros.
    if (out.empty() || realN == 0) return out;
    // In row-major order each leading dimension is that matrix's own column count: realN for the
    // features, totalFrames for the alignment and the result.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(channels), static_cast<int>(totalFrames),
                static_cast<int>(realN), 1.0f, features.data(), static_cast<int>(realN), alignment.data(),
                static_cast<int>(totalFrames), 0.0f, out.data(), static_cast<int>(totalFrames));
    return out;
}

// Turns rows × cols into cols × rows in a new vector: with 2 rows and 3 columns, a b c d e f
// becomes a d b e c f.
std::vector<float> transposeLast2D(std::span<const float> x, std::int64_t rows, std::int64_t cols) {
    if (rows < 0 || cols < 0 || static_cast<std::int64_t>(x.size()) != rows * cols)
        throw std::invalid_argument("StyleTTS2 transpose of mismatched size");
    std::vector<float> out(x.size());
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) out[c * rows + r] = x[r * cols + c];
    return out;
}

// Delays each channel by one frame: the first value is repeated and the last dropped, so 1 2 3 4
// becomes 1 1 2 3 and the length stays the same.
std::vector<float> hifiganShift(std::span<const float> x, std::int64_t channels, std::int64_t frames) {
    if (channels < 0 || frames < 0 || static_cast<std::int64_t>(x.size()) != channels * frames)
        throw std::invalid_argument("StyleTTS2 shift of mismatched size");
    std::vector<float> out(x.size());
    for (std::int64_t c = 0; c < channels; ++c) {
        const float* in = x.data() + c * frames;
        float* row = out.data() + c * frames;
        // Without frames there is no in[0] to read.
        if (frames == 0) continue;
        row[0] = in[0];
        std::copy(in, in + frames - 1, row + 1);
    }
    return out;
}

// Mixes the predicted and the reference style, with alpha for the first half and beta for the
// second. A weight of 0 keeps the reference and 1 takes the prediction; alpha 0.3 with a predicted
// 1.0 and a reference 2.0 gives 0.3 + 1.4 = 1.7. In synthesize the first result goes to the two
// decoder models, the second to the duration and F0 models.
std::pair<std::vector<float>, std::vector<float>> blendStyle(std::span<const float> sPred, std::span<const float> refS,
                                                             float alpha, float beta) {
    constexpr auto dim = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
    // The loop reads up to index 2 × split - 1, so refSplit must be no more than half of styleDim.
    constexpr auto split = static_cast<std::size_t>(StyleTTS2Constants::refSplit);
    if (sPred.size() != dim || refS.size() != dim) {
        throw StyleTTS2Error::invalidTensorShape("style", "256 values",
                                                 std::to_string(sPred.size()) + " and " + std::to_string(refS.size()));
    }
    std::vector<float> ref(split), s(split);
    for (std::size_t i = 0; i < split; ++i) {
        ref[i] = alpha * sPred[i] + (1 - alpha) * refS[i];
        s[i] = beta * sPred[split + i] + (1 - beta) * refS[split + i];
    }
    return {std::move(ref), std::move(s)};
}

}  // namespace StyleTTS2GlueOps

// --- Noise -----------------------------------------------------------------------

StyleTTS2NoiseSource::StyleTTS2NoiseSource(std::uint64_t seed) noexcept
    : generator_(seed == 0 ? 0xDEADBEEFCAFEBABEull : seed) {}

float StyleTTS2NoiseSource::nextGaussian() noexcept { return static_cast<float>(generator_.nextGaussian()); }

// Fills in index order from the one running generator, so drawing 2 and then 3 values gives the
// same numbers as drawing 5 at once.
std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(std::size_t count) {
    std::vector<float> out(count);
    for (auto& v : out) v = nextGaussian();
    return out;
}

namespace StyleTTS2DiffusionSchedule {

// Spaces the levels evenly in their rho-th root, from sigmaMax down to sigmaMin, then appends 0,
// giving numSteps + 1 values. With 3 steps, a minimum of 1, a maximum of 9 and rho 2, the roots 3,
// 2, 1 give 9, 4, 1 and then 0.
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho) {
    // A single step would make the divisor numSteps - 1 zero.
    if (numSteps < 2) throw std::invalid_argument("Karras schedule needs at least 2 steps");
    const double minInv = std::pow(sigmaMin, 1.0 / rho);
    const double maxInv = std::pow(sigmaMax, 1.0 / rho);
    std::vector<double> sigmas;
    for (int i = 0; i < numSteps; ++i) {
        const double ramp = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas.push_back(std::pow(maxInv + ramp * (minInv - maxInv), rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

}  // namespace StyleTTS2DiffusionSchedule

// --- Pipeline --------------------------------------------------------------------

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

// Both arrays come from one generator, so their order matters: drawing aux first would change the
// audio for a given seed. Seed 0 is replaced by a fixed constant in the noise source, so it is
// repeatable too.
std::pair<std::vector<float>, std::vector<float>> StyleTTS2Synthesizer::samplerNoise(std::uint64_t seed) {
    StyleTTS2NoiseSource noise(seed);
    auto init = noise.nextGaussianArray(StyleTTS2Constants::styleDim);
    auto aux = noise.nextGaussianArray(4 * StyleTTS2Constants::styleDim);
    return {std::move(init), std::move(aux)};
}

// Each stage sits in its own block, so its model handle and input arrays are released before the
// next stage begins; only the flat vectors declared outside carry over. Apart from the models, the
// result depends on the arguments alone, as the sampler's noise comes from noiseSeed.
std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const std::int32_t> tokenIds,
                                                    std::span<const float> referenceMel, int referenceMelFrames,
                                                    float alpha, float beta, std::uint64_t noiseSeed) const {
    namespace MA = StyleTTS2MultiArray;
    namespace Glue = StyleTTS2GlueOps;
    using mlrt::DictionaryFeatureProvider;

    // 1. Sizes, all checked before any model runs.
    const auto n = static_cast<std::int64_t>(tokenIds.size());
    if (n == 0) throw StyleTTS2Error::invalidTensorShape("tokens", "[1, N] with N >= 1", "[1, 0]");
    // The product is formed in 64 bits, so a very large frame count cannot wrap round to a
    // matching size.
    if (referenceMelFrames <= 0 || static_cast<std::int64_t>(referenceMel.size()) !=
                                       std::int64_t{StyleTTS2Constants::melNMels} * referenceMelFrames) {
        throw StyleTTS2Error::invalidTensorShape(
            "ref_encoder.mel", "80 × " + std::to_string(referenceMelFrames) + " values with at least one frame",
            std::to_string(referenceMel.size()) + " values");
    }
    // The padded length for BERT and the sampler. It has to agree with the lengths of the models
    // that bertModel and samplerModel choose from n, since their inputs are shaped with t.
    std::int64_t t = StyleTTS2Constants::defaultBertTokens;
    if (n > t) t = StyleTTS2ModelStore::resolveBucket(static_cast<int>(n));
    // In text_mask a 0 stands for a real token, the reverse of BERT's attention_mask below. These
    // inputs are not padded, so the whole mask is zero.
    const std::vector<float> zeroMask(static_cast<std::size_t>(n), 0.0f);

    // 2. Text encoder.
    std::vector<float> tEn;
    {
        auto model = store_->model(Stage::textEncoder);
        const std::int32_t length = static_cast<std::int32_t>(n);
        DictionaryFeatureProvider inputs{{"tokens", MA::makeInt32(tokenIds, {1, n})},
                                         {"input_lengths", MA::makeInt32(std::span(&length, 1), {1})},
                                         {"text_mask", MA::makeFloat32(zeroMask, {1, n})}};
        // The provider returned by predict lives until the end of this statement, long enough for
        // singleOutput to copy the floats out.
        tEn = singleOutput(*model, *predict(*model, inputs, "text_encoder"), "text_encoder");
    }
    const std::int64_t ca = channelsOf(tEn.size(), n, "text_encoder");

    // 3. BERT at length T; d_en cut to the N real columns.
    std::vector<float> bertDur, dEn;
    std::int64_t dEnChannels = 0;
    {
        auto model = store_->bertModel(static_cast<int>(n));
        // Ids and mask start as zeros, so the tail past n is padding that the mask switches off:
        // with n = 3 and t = 5 the mask is 1 1 1 0 0.
        std::vector<std::int32_t> ids(static_cast<std::size_t>(t), 0), mask(static_cast<std::size_t>(t), 0);
        std::copy(tokenIds.begin(), tokenIds.end(), ids.begin());
        std::fill(mask.begin(), mask.begin() + n, 1);
        DictionaryFeatureProvider inputs{{"tokens", MA::makeInt32(ids, {1, t})},
                                         {"attention_mask", MA::makeInt32(mask, {1, t})}};
        // By name order, the first output is the sampler's embedding and the second is d_en.
        auto outputs = sortedOutputs(*model, *predict(*model, inputs, "bert"), "bert", 2);
        bertDur = MA::extractFloats(outputs[0]);
        const auto& dims = outputs[1].shape();
        // The cut below steps through the data in strides of t, so another last dimension would
        // mix the channels.
        if (dims.size() != 3 || dims[2] != t) {
            throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(t) + "]", shapeText(dims));
        }
        dEnChannels = dims[1];
        const std::vector<float> full = MA::extractFloats(outputs[1]);
        dEn.resize(static_cast<std::size_t>(dEnChannels * n));
        // Keeps the first n of each channel's t columns: with t = 5 and n = 3, two channels 1..5
        // and 6..10 become 1 2 3 6 7 8.
        for (std::int64_t c = 0; c < dEnChannels; ++c) std::copy_n(full.begin() + c * t, n, dEn.begin() + c * n);
    }
    // This output is not cut to n, because the sampler takes the embedding at the padded length t.
    const std::int64_t cb = channelsOf(bertDur.size(), t, "bert");

    // 4. Reference encoder.
    std::vector<float> refS;
    {
        auto model = store_->model(Stage::refEncoder);
        DictionaryFeatureProvider inputs{
            {"mel", MA::makeFloat32(referenceMel, {1, 1, StyleTTS2Constants::melNMels, referenceMelFrames})}};
        refS = singleOutput(*model, *predict(*model, inputs, "ref_encoder"), "ref_encoder");
    }
    // blendStyle would refuse a wrong size as well, but only after the sampler had run, and
    // without naming the stage at fault.
    expectCount(refS.size(), StyleTTS2Constants::styleDim, "ref_encoder");

    // 5. Style sampler with the seeded noise.
    std::vector<float> sPred;
    {
        auto model = store_->samplerModel(static_cast<int>(n));
        // The sizes from samplerNoise must fill the two shapes below: 256 values, and 4 × 256 =
        // 1024.
        auto [noiseInit, noisesAux] = samplerNoise(noiseSeed);
        DictionaryFeatureProvider inputs{{"noise_init", MA::makeFloat32(noiseInit, {1, 1, 256})},
                                         {"noises_aux", MA::makeFloat32(noisesAux, {4, 1, 1, 256})},
                                         {"embedding", MA::makeFloat32(bertDur, {1, t, cb})},
                                         {"features", MA::makeFloat32(refS, {1, 256})}};
        sPred = singleOutput(*model, *predict(*model, inputs, "fused_diffusion_sampler"), "fused_diffusion_sampler");
    }
    expectCount(sPred.size(), StyleTTS2Constants::styleDim, "fused_diffusion_sampler");

    // 6. Style blend.
    const auto [ref128, s128] = Glue::blendStyle(sPred, refS, alpha, beta);

    // 7-8. Durations and the alignment.
    std::vector<float> d;
    Glue::Alignment alignment;
    {
        auto model = store_->model(Stage::durationPredictor);
        DictionaryFeatureProvider inputs{{"d_en", MA::makeFloat32(dEn, {1, dEnChannels, n})},
                                         {"s", MA::makeFloat32(s128, {1, 128})},
                                         {"text_mask", MA::makeFloat32(zeroMask, {1, n})}};
        auto outputs = sortedOutputs(*model, *predict(*model, inputs, "duration_predictor"), "duration_predictor", 2);
        d = MA::extractFloats(outputs[0]);
        const auto& dims = outputs[1].shape();
        // The alignment needs one row per token, so the logits must have n rows. Only a mismatch
        // in a three-dimensional array is caught here; roundDurations refuses other ranks.
        if (dims.size() == 3 && dims[1] != n) {
            throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(n) + ", C]",
                                                     shapeText(dims));
        }
        const auto durations = Glue::roundDurations(outputs[1]);
        alignment = Glue::buildAlignmentMatrix(durations);
    }
    // Each token has at least one frame, so f is at least n and the frame-based arrays below are
    // not empty.
    const std::int64_t f = alignment.totalFrames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens → " + std::to_string(f) + " frames");

    // 9-10. Aligned features, shifted one frame.
    const std::int64_t cd = channelsOf(d.size(), n, "duration_predictor");
    // The duration predictor's output is laid out as tokens × channels, so it is transposed before
    // the product; tEn is already channels × tokens.
    std::vector<float> en = Glue::matmulAligned(Glue::transposeLast2D(d, n, cd), cd, n, alignment.matrix, f);
    std::vector<float> asr = Glue::matmulAligned(tEn, ca, n, alignment.matrix, f);
    // Both feature sets are shifted together, so that they stay aligned with each other frame by
    // frame.
    if (StyleTTS2Constants::applyHifiganAsrShift) {
        en = Glue::hifiganShift(en, cd, f);
        asr = Glue::hifiganShift(asr, ca, f);
    }

    // 11. F0, noise and harmonic source.
    std::vector<float> f0, noiseCurve, harmonic;
    {
        auto model = store_->model(Stage::fusedF0nHarSource);
        DictionaryFeatureProvider inputs{{"en", MA::makeFloat32(en, {1, cd, f})},
                                         {"s", MA::makeFloat32(s128, {1, 128})}};
        // Taken by name order as F0, noise curve and harmonic source. Their lengths are not
        // checked here; the decoder inputs below are shaped from the sizes received.
        auto outputs =
            sortedOutputs(*model, *predict(*model, inputs, "fused_f0n_har_source"), "fused_f0n_har_source", 3);
        f0 = MA::extractFloats(outputs[0]);
        noiseCurve = MA::extractFloats(outputs[1]);
        harmonic = MA::extractFloats(outputs[2]);
    }

    // 12. Decoder front.
    std::vector<float> xPre;
    {
        auto model = store_->model(Stage::decoderPre);
        DictionaryFeatureProvider inputs{
            {"asr", MA::makeFloat32(asr, {1, ca, f})},
            {"f0_pred", MA::makeFloat32(f0, {1, static_cast<std::int64_t>(f0.size())})},
            {"n_pred", MA::makeFloat32(noiseCurve, {1, static_cast<std::int64_t>(noiseCurve.size())})},
            {"ref", MA::makeFloat32(ref128, {1, 128})}};
        xPre = singleOutput(*model, *predict(*model, inputs, "decoder_pre"), "decoder_pre");
    }
    // The decoder front returns two steps per frame: 100 frames must give 512 × 200 = 102400
    // values, which x_pre below is then shaped to.
    expectCount(xPre.size(), kDecoderChannels * 2 * f, "decoder_pre");

    // 13. Decoder back.
    std::vector<float> raw;
    {
        auto model = store_->model(Stage::decoderUpsample);
        DictionaryFeatureProvider inputs{
            {"x_pre", MA::makeFloat32(xPre, {1, kDecoderChannels, 2 * f})},
            {"ref", MA::makeFloat32(ref128, {1, 128})},
            {"har_source", MA::makeFloat32(harmonic, {1, 1, static_cast<std::int64_t>(harmonic.size())})}};
        raw = singleOutput(*model, *predict(*model, inputs, "decoder_upsample"), "decoder_upsample");
    }

    // 14. The tail.
    const auto trim = static_cast<std::size_t>(StyleTTS2Constants::tailTrimSamples);
    // Cuts the tail samples off the end. The comparison guards the unsigned subtraction, so audio
    // no longer than the trim comes back empty instead of wrapping to a huge size.
    raw.resize(raw.size() > trim ? raw.size() - trim : 0);
    return raw;
}

}  // namespace ossavin
