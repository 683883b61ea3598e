/*
 * Turns symbol ids into a waveform by running two models, with the duration and sampling steps
 * between them done here in plain code. The ids come from the symbol table and are used as given,
 * since synthesize() inserts no blanks itself. The encoder, taken from the shared
 * InflectModelStore, yields a mean, a log-deviation and a log-duration per symbol; the durations
 * fix the frame total, the total picks the synthesizer bucket, and the latent is then drawn at
 * that bucket's length. The noise generator lives inside one call, so the seed alone decides the
 * draws.
 */
#include "ossavin/tts/inflect/inflect_synthesizer.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/text/utf8.h"
#include "mlrt/model/feature_provider.h"
#include "ossavin/tts/styletts2/styletts2_phonemizer.h"
#include "ossavin/tts/styletts2/styletts2_synthesizer.h"
#include "ossavin/tts/shared/model_arrays.h"

namespace ossavin {

namespace {

const std::unordered_map<char32_t, std::int32_t>& scalarToId() {
    static const std::unordered_map<char32_t, std::int32_t> table = [] {
        std::unordered_map<char32_t, std::int32_t> out;
        const auto& list = InflectSymbols::symbols();
        // Assignment, not emplace, so a code point listed twice keeps its last index; emplace
        // would keep the first and change the ids sequence() returns.
        for (std::size_t i = 0; i < list.size(); ++i) out[list[i]] = static_cast<std::int32_t>(i);
        return out;
    }();
    return table;
}

// A named output as floats; only floating-point element types are read.
std::vector<float> floats(const mlrt::DictionaryFeatureProvider& outputs, const std::string& name) {
    const auto found = ModelArrays::outputArray(outputs, name);
    if (!found) throw InflectError::predictionFailed("missing output '" + name + "'");
    const mlrt::MultiArray& array = *found;
    if (array.dataType() == mlrt::MultiArrayDataType::Int32)
        throw InflectError::predictionFailed("unsupported dtype for '" + name + "'");
    return StyleTTS2MultiArray::extractFloats(array);
}

// Rethrows any standard exception from the runtime as predictionFailed, keeping only its text, so
// both model runs fail with one error kind.
std::shared_ptr<mlrt::DictionaryFeatureProvider> predict(const mlrt::Model& model,
                                                         const mlrt::DictionaryFeatureProvider& inputs) {
    try {
        return model.prediction(inputs);
    } catch (const std::exception& error) {
        throw InflectError::predictionFailed(error.what());
    }
}

// Guards the unchecked indexing in synthesize(). Longer outputs pass, because only the leading
// part is read.
void expectAtLeast(const std::vector<float>& values, std::size_t needed, const std::string& name) {
    if (values.size() < needed) {
        throw InflectError::predictionFailed("output '" + name + "' has " + std::to_string(values.size()) +
                                             " values, expected at least " + std::to_string(needed));
    }
}

}  // namespace

namespace InflectSymbols {

// A symbol's position here is the id the model receives, so inserting or reordering entries shifts
// the ids after them. '_' must stay first: 0 is also what intersperse() and the token window use
// as filler.
const std::vector<char32_t>& symbols() {
    static const std::vector<char32_t> list = [] {
        std::vector<char32_t> out{U'_'};
        for (const auto& p : StyleTTS2TextCleaner::punctuation()) out.push_back(base::text::firstScalar(p).value());
        for (char c : StyleTTS2TextCleaner::letters) out.push_back(static_cast<char32_t>(c));
        for (char32_t c : base::text::scalars(StyleTTS2TextCleaner::ipaLetters())) out.push_back(c);
        return out;
    }();
    return list;
}

std::vector<std::int32_t> sequence(std::string_view phonemes) {
    std::vector<std::int32_t> ids;
    const auto& table = scalarToId();
    for (char32_t c : base::text::scalars(phonemes)) {
        if (auto it = table.find(c); it != table.end()) ids.push_back(it->second);
    }
    return ids;
}

// Ids land on the odd positions: {5, 9} becomes {0, 5, 0, 9, 0}, and no ids give {0}. At most 255
// ids fit the 512-token window this way, since 256 would need 513 entries.
std::vector<std::int32_t> intersperse(std::span<const std::int32_t> ids) {
    std::vector<std::int32_t> out(2 * ids.size() + 1, 0);
    for (std::size_t i = 0; i < ids.size(); ++i) out[2 * i + 1] = ids[i];
    return out;
}

}  // namespace InflectSymbols

InflectNoise::InflectNoise(std::uint64_t seed) noexcept : state_(seed == 0 ? 0x9E3779B97F4A7C15ull : seed) {}

float InflectNoise::nextUniform() noexcept {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 24 bits plus one give 1 to 2^24, which a float holds exactly. The result is never 0,
    // so the logarithm in nextNormal() stays finite.
    return static_cast<float>((z >> 40) + 1) / 16777216.0f;
}

float InflectNoise::nextNormal() noexcept {
    if (hasSpare_) {
        hasSpare_ = false;
        return spare_;
    }
    const float u1 = nextUniform();
    const float u2 = nextUniform();
    // The smallest u1, 2^-24, gives a radius of about 5.77, which bounds the size of a draw.
    const float rho = std::sqrt(-2.0f * std::log(u1));
    const float theta = u2 * 6.283185f;
    spare_ = rho * std::sin(theta);
    hasSpare_ = true;
    return rho * std::cos(theta);
}

// The variant sets the channel count used to index the encoder outputs, while the store loads
// models by its own variant, so both must be the same.
InflectSynthesizer::InflectSynthesizer(std::shared_ptr<InflectModelStore> store, InflectVariant variant)
    : store_(std::move(store)), variant_(variant) {}

void InflectSynthesizer::edgeFade(std::vector<float>& samples) noexcept {
    const std::size_t n = samples.size();
    if (n < 2) return;
    const auto full = static_cast<std::size_t>(InflectConstants::edgeFadeMs * InflectConstants::sampleRate / 1000.0);
    // 5 ms at 24000 Hz is 120 samples. A clip of 100 samples gets ramps of 50, so the two ramps
    // never overlap.
    const std::size_t length = n >= 2 * full ? full : n / 2;
    for (std::size_t i = 0; i < length; ++i) {
        // The gain starts at 0, so the outermost sample on each side becomes silent.
        const float gain = static_cast<float>(i) / static_cast<float>(length);
        samples[i] *= gain;
        samples[n - 1 - i] *= gain;
    }
}

std::vector<float> InflectSynthesizer::synthesize(std::span<const std::int32_t> tokens, float noiseScale, float speed,
                                                  std::uint64_t noiseSeed) const {
    namespace MA = StyleTTS2MultiArray;
    constexpr std::int64_t window = InflectConstants::encoderTokens;
    const auto n = static_cast<std::int64_t>(tokens.size());
    if (n == 0 || n > window) {
        throw InflectError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (1..." +
                                                  std::to_string(window) + ")");
    }
    // Written as a negation so that NaN is refused too. An infinite speed would make the rate 0
    // and every duration with it.
    if (!(speed > 0) || !std::isfinite(speed)) throw InflectError::inputProcessingFailed("speed must be above 0");
    if (!std::isfinite(noiseScale)) throw InflectError::inputProcessingFailed("noise scale must be finite");

    std::vector<std::int32_t> ids(window, 0);
    std::copy(tokens.begin(), tokens.end(), ids.begin());
    std::vector<float> xMask(window, 0.0f);
    std::fill_n(xMask.begin(), n, 1.0f);
    // The store must have loaded its encoder before this call; otherwise it reports
    // notInitialized.
    const auto encoder = store_->encoder();
    const mlrt::DictionaryFeatureProvider encoderInputs{{"tokens", MA::makeInt32(ids, {1, window})},
                                                        {"x_mask", MA::makeFloat32(xMask, {1, 1, window})}};
    const auto encoded = predict(*encoder, encoderInputs);
    const std::vector<float> mP = floats(*encoded, "m_p");
    const std::vector<float> logsP = floats(*encoded, "logs_p");
    const std::vector<float> logw = floats(*encoded, "logw");
    const auto channels = static_cast<std::size_t>(InflectConstants::interChannels(variant_));
    expectAtLeast(mP, channels * window, "m_p");
    expectAtLeast(logsP, channels * window, "logs_p");
    expectAtLeast(logw, static_cast<std::size_t>(n), "logw");

    // Durations: every value is checked before it becomes an integer.
    const float rate = 1.0f / speed;
    std::vector<std::int64_t> durations(static_cast<std::size_t>(n));
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        // Rounding up gives any positive length at least one frame: a log-duration of 1.0 is
        // 2.718, so 3 frames at speed 1 and 2 frames at speed 2.
        const float frames = std::ceil(std::exp(logw[i]) * rate);
        if (std::isnan(frames))
            throw InflectError::predictionFailed("log-duration of symbol " + std::to_string(i) + " is not a number");
        // Converting an infinite or huge float to an integer is undefined, so anything above 2048
        // becomes 2049, enough to trip the limit below. Zero occurs when exp() underflows.
        const std::int64_t d = frames <= 0                            ? 0
                               : frames > InflectConstants::maxFrames ? InflectConstants::maxFrames + 1
                                                                      : static_cast<std::int64_t>(frames);
        durations[static_cast<std::size_t>(i)] = d;
        total += d;
        // Tested inside the loop, so the total reported is the running sum at the symbol that
        // crossed the limit, not that of the whole input.
        if (total > InflectConstants::maxFrames) {
            throw InflectError::durationOverflow(total, InflectConstants::maxFrames);
        }
    }
    if (total < 1) throw InflectError::inputProcessingFailed("predicted zero total duration");

    const auto bucket = store_->synthesizer(total);
    const auto b = static_cast<std::size_t>(bucket.frames);
    std::vector<float> yMask(b, 0.0f);
    std::fill_n(yMask.begin(), total, 1.0f);
    std::vector<float> zP(channels * b, 0.0f);
    InflectNoise noise(noiseSeed);
    std::size_t frame = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        // The draw order is part of the result: each frame takes its channels in turn. Swapping
        // the loops would give other audio for the same seed. Frames past the total stay 0 and are
        // masked out.
        for (std::int64_t k = 0; k < durations[static_cast<std::size_t>(j)]; ++k, ++frame) {
            for (std::size_t c = 0; c < channels; ++c) {
                // Encoder rows are 512 wide and latent rows are one bucket wide, so the two
                // strides differ: channel 1 of symbol 3 is read at 515.
                const std::size_t at = c * window + static_cast<std::size_t>(j);
                zP[c * b + frame] = mP[at] + noiseScale * (noise.nextNormal() * std::exp(logsP[at]));
            }
        }
    }
    const mlrt::DictionaryFeatureProvider synthInputs{
        {"z_p", MA::makeFloat32(zP, {1, static_cast<std::int64_t>(channels), bucket.frames})},
        {"y_mask", MA::makeFloat32(yMask, {1, 1, bucket.frames})}};
    std::vector<float> audio = floats(*predict(*bucket.model, synthInputs), "audio");
    // Cuts off the bucket's unused tail before the fade, so the closing ramp falls on the real
    // end: 100 frames keep 25600 samples. Shorter audio is left as it is.
    const auto length = static_cast<std::size_t>(total) * InflectConstants::hopLength;
    if (audio.size() > length) audio.resize(length);
    edgeFade(audio);
    // NaN is tested first because clamp would let it through, and after the fade because NaN
    // survives multiplication by any gain.
    for (float& s : audio) s = std::isnan(s) ? -1.0f : std::clamp(s, -1.0f, 1.0f);
    return audio;
}

}  // namespace ossavin
