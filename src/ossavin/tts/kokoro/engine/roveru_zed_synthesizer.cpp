/*
 * Turns token ids, two style vectors and a speed into audio samples by running seven models in a
 * fixed order, each later one fed from the outputs of earlier ones. synthesize checks its input,
 * builds the shared arrays once and drives a StageRunner, which takes each model from the store,
 * times it and wraps its failures. Between stages, outputs are copied to the element type the next
 * stage is given, and cancellation is checked so that a long run can stop early. The predicted
 * durations fix the number of acoustic frames, which is capped before the alignment stage.
 */
#include "ossavin/tts/kokoro/engine/roveru_zed_synthesizer.h"

#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include "base/concurrency/cancellation.h"
#include "base/error/error.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_arrays.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "ossavin/tts/shared/model_arrays.h"

namespace ossavin {

namespace RoveruZedSynthesizer {

namespace {

using Type = mlrt::MultiArrayDataType;
using Outputs = std::shared_ptr<mlrt::DictionaryFeatureProvider>;

// Runs one stage at a time and writes its time into the caller's timings. It keeps references, so
// the store, observer and timings must outlive it.
class StageRunner {
public:
    StageRunner(const RoveruZedModelStore& store, const RoveruZedStageObserver& observer,
                RoveruZedStageTimings& timings)
        : store_(store), observer_(observer), timings_(timings) {}

    Outputs run(RoveruZedStage stage, std::map<std::string, mlrt::MultiArray> inputs) {
        // The model is held here for the whole prediction, whatever the store does meanwhile.
        const std::shared_ptr<const mlrt::Model> model = store_.model(stage);
        // Called once the model is in hand and before the prediction, so a stage whose model is
        // not loaded is not reported.
        if (observer_) observer_(stage);
        mlrt::DictionaryFeatureProvider provider;
        // Moves from this call's own map; the caller's arrays, such as the mask that two stages
        // use, stay usable.
        for (auto& [name, array] : inputs) provider.set(name, std::move(array));
        const auto started = std::chrono::steady_clock::now();
        Outputs outputs;
        try {
            outputs = model->prediction(provider);
        } catch (const base::CancellationError&) {
            throw;
        } catch (const std::exception&) {
            throw RoveruZedError::predictionFailed(std::string(rawValue(stage)), std::current_exception());
        }
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
        // Reached only after a successful prediction; a failed stage leaves its entry untouched.
        timings_.forStage(stage) = took.count();
        return outputs;
    }

private:
    const RoveruZedModelStore& store_;
    const RoveruZedStageObserver& observer_;
    RoveruZedStageTimings& timings_;
};

// Treats a null provider, an absent key and an invalid array alike, so a stage that lacks an
// output fails under its own name and not inside the next stage.
mlrt::MultiArray outputArray(const Outputs& outputs, const std::string& key, RoveruZedStage stage) {
    auto array = outputs ? ModelArrays::outputArray(*outputs, key) : std::nullopt;
    if (!array || !array->isValid())
        throw RoveruZedError::unexpectedOutputShape(std::string(rawValue(stage)), "an array for '" + key + "'", "nil");
    return std::move(*array);
}

mlrt::MultiArray rebuilt(const Outputs& outputs, const std::string& key, RoveruZedStage stage, Type type) {
    return RoveruZedArrays::copy(outputArray(outputs, key, stage), type);
}

void requireStyle(std::span<const float> style, const char* name) {
    if (style.size() != RoveruZedConstants::styleLength)
        throw RoveruZedError::invalidVoicePack(std::string(name) + " must be length 128, got " +
                                               std::to_string(style.size()));
}

}  // namespace

// The finite test is needed for NaN as well as infinity, because speed <= 0 is false for NaN.
void requireSpeed(float speed) {
    if (!std::isfinite(speed) || speed <= 0.0f)
        throw RoveruZedError::inputProcessingFailed("speed must be a finite number above 0");
}

// Turns the model's float durations into whole frame counts of at least 1, so no token vanishes.
// 0.3 rounds to 0 and is raised to 1; 2.5 becomes 3.
std::vector<std::int32_t> predictedDurations(std::span<const float> values) {
    // Checked first because NaN would pass through the clamp, and its conversion to an integer is
    // undefined.
    for (const float v : values)
        if (!std::isfinite(v)) throw RoveruZedError::nonFiniteModelOutput("postAlbert", "duration");
    std::vector<std::int32_t> durations;
    durations.reserve(values.size());
    for (const float v : values) {
        const double rounded = std::round(static_cast<double>(v));  // halves away from zero
        durations.push_back(static_cast<std::int32_t>(
            std::clamp(rounded, 1.0, static_cast<double>(RoveruZedConstants::maxAcousticFrames))));
    }
    return durations;
}

RoveruZedSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, const RoveruZedModelStore& store,
                                    const RoveruZedStageObserver& observer) {
    requireStyle(styleS, "style_s");
    requireStyle(styleTimbre, "style_timbre");
    requireSpeed(speed);
    if (inputIds.size() < 2 || inputIds.size() > RoveruZedConstants::maxInputTokens)
        throw RoveruZedError::inputProcessingFailed("expected 2 to " +
                                                    std::to_string(RoveruZedConstants::maxInputTokens) +
                                                    " token ids, got " + std::to_string(inputIds.size()));
    base::checkCancellation();

    const auto T = static_cast<std::int64_t>(inputIds.size());
    const mlrt::Shape row{1, T};
    const mlrt::Shape style{1, static_cast<std::int64_t>(RoveruZedConstants::styleLength)};
    // The mask is all ones because the row is exactly as long as the ids, with no padding added
    // here.
    const std::vector<std::int32_t> ones(inputIds.size(), 1);
    const float speedValue[1] = {speed};
    const auto ids = RoveruZedArrays::int32Array(row, inputIds);
    const auto mask = RoveruZedArrays::int32Array(row, ones);
    const auto styleS16 = RoveruZedArrays::float16Array(style, styleS);
    const auto timbre32 = RoveruZedArrays::float32Array(style, styleTimbre);
    // Timbre is needed in both widths: the noise stage is given Float32 and the vocoder Float16.
    const auto timbre16 = RoveruZedArrays::float16Array(style, styleTimbre);
    const auto speed16 = RoveruZedArrays::float16Array({1}, speedValue);

    RoveruZedStageTimings timings;
    StageRunner runner(store, observer, timings);
    using S = RoveruZedStage;

    auto out = runner.run(S::albert, {{"input_ids", ids}, {"attention_mask", mask}});
    const auto bertDur = rebuilt(out, "bert_dur", S::albert, Type::Float16);
    base::checkCancellation();

    out = runner.run(S::postAlbert, {{"bert_dur", bertDur},
                                     {"input_ids", ids},
                                     {"style_s", styleS16},
                                     {"speed", speed16},
                                     {"attention_mask", mask}});
    const auto durations = predictedDurations(RoveruZedArrays::readFloats(outputArray(out, "duration", S::postAlbert)));
    // Clamping limits one duration, not their sum: two tokens at the cap pass predictedDurations
    // and fail here. Durations 3, 1 and 4 give 8 frames.
    std::int64_t total = 0;
    for (const auto d : durations) total += d;
    if (total > RoveruZedConstants::maxAcousticFrames)
        throw RoveruZedError::acousticFramesExceedCap(total, RoveruZedConstants::maxAcousticFrames);
    const auto predDur = RoveruZedArrays::int32Array({1, static_cast<std::int64_t>(durations.size())}, durations);
    // Taken before the next run reassigns out, which lets go of this stage's outputs.
    const auto d16 = rebuilt(out, "d", S::postAlbert, Type::Float16);
    const auto tEn16 = rebuilt(out, "t_en", S::postAlbert, Type::Float16);
    base::checkCancellation();

    out = runner.run(S::alignment, {{"pred_dur", predDur}, {"d", d16}, {"t_en", tEn16}});
    const auto en16 = rebuilt(out, "en", S::alignment, Type::Float16);
    const auto asr16 = rebuilt(out, "asr", S::alignment, Type::Float16);
    base::checkCancellation();

    out = runner.run(S::prosody, {{"en", en16}, {"style_s", styleS16}});
    // Kept as delivered, since F0 is needed in two element types: Float32 for the noise stage and
    // Float16 for the vocoder. F0 and N are both taken before the next run replaces out.
    const auto f0 = outputArray(out, "F0", S::prosody);
    const auto n = outputArray(out, "N", S::prosody);
    base::checkCancellation();
    const auto f0For32 = RoveruZedArrays::copy(f0, Type::Float32);

    out = runner.run(S::noise, {{"F0_curve", f0For32}, {"style_timbre", timbre32}});
    base::checkCancellation();
    const auto f0For16 = RoveruZedArrays::copy(f0, Type::Float16);
    const auto n16 = RoveruZedArrays::copy(n, Type::Float16);
    const auto source0 = rebuilt(out, "x_source_0", S::noise, Type::Float16);
    const auto source1 = rebuilt(out, "x_source_1", S::noise, Type::Float16);

    out = runner.run(S::vocoder, {{"asr", asr16},
                                  {"F0_curve", f0For16},
                                  {"N_pred", n16},
                                  {"x_source_0", source0},
                                  {"x_source_1", source1},
                                  {"style_timbre", timbre16}});
    base::checkCancellation();
    // The tail is given Float32, unlike the vocoder, whose inputs are all Float16.
    const auto xPre = rebuilt(out, "x_pre", S::vocoder, Type::Float32);

    out = runner.run(S::tail, {{"x_pre", xPre}});
    RoveruZedSynthesisResult result;
    // No cancellation check follows the last stage, so audio that is finished is returned.
    result.samples = RoveruZedArrays::readFloats(outputArray(out, "audio", S::tail));
    result.encoderTokens = inputIds.size();
    result.acousticFrames = total;
    result.timings = timings;
    result.inputIds.assign(inputIds.begin(), inputIds.end());
    result.predictedDurations = durations;
    return result;
}

}  // namespace RoveruZedSynthesizer

}  // namespace ossavin
