/*
 * Wraps the model calls of a synthesis: one prefill over the whole input, whose key and value
 * outputs seed a decode state, then one decode call per position on that state. A caller checks
 * its geometry with requireDecodeRoom(), gets the state from prefillAndSeed() and passes it to
 * each decodeStep(). Failures of the shared array helpers that go through the wrapper, and missing
 * outputs, surface as ChatterboxError.
 */
#include "ossavin/tts/chatterbox/chatterbox_ml_support.h"

#include <chrono>
#include <string>

#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/shared/model_arrays.h"

namespace ossavin::ChatterboxMLSupport {

namespace {

// Runs one shared helper and rethrows its failure as Chatterbox's own.
template <class Call>
decltype(auto) asChatterboxError(Call&& call) {
    // Just ModelArrayError is translated; other exceptions pass through unchanged. The
    // decltype(auto) return type lets one wrapper serve calls that return a value and calls that
    // return void.
    try {
        return call();
    } catch (const ModelArrayError& error) {
        throw ChatterboxError::processingFailed(error.detail());
    }
}

}  // namespace

std::vector<float> floatBuffer(const mlrt::MultiArray& array) {
    return asChatterboxError([&] { return ModelArrays::floatBuffer(array); });
}

void readFloats(const mlrt::MultiArray& array, std::int64_t first, std::span<float> out) {
    asChatterboxError([&] { ModelArrays::readFloats(array, first, out); });
}

std::shared_ptr<mlrt::State> seedState(const mlrt::Model& decode, const mlrt::MultiArray& kvK,
                                       const mlrt::MultiArray& kvV, int layerCount, std::int64_t layerElements) {
    return asChatterboxError([&] { return ModelArrays::seedState(decode, kvK, kvV, layerCount, layerElements); });
}

mlrt::MultiArray requiredOutput(const mlrt::FeatureProvider& outputs, const std::string& name,
                                const std::string& missing) {
    auto array = ModelArrays::outputArray(outputs, name);
    // An empty result covers both an absent name and an output of another kind, so the caller's
    // wording has to fit both.
    if (!array) throw ChatterboxError::processingFailed(missing);
    return std::move(*array);
}

void requireDecodeRoom(const StatefulDecoderGeometry& geometry) {
    // With maxContext 100, a prefill of 98 leaves 100 - 1 - 98 = 1 step and passes, while 99
    // leaves 0 and throws.
    if (geometry.maxContext - 1 - geometry.prefillLength < 1)
        throw ChatterboxError::processingFailed("a decode context of " + std::to_string(geometry.maxContext) +
                                                " positions leaves no decode step after a prefill window of " +
                                                std::to_string(geometry.prefillLength));
}

mlrt::MultiArray int32Scalar(int value) {
    // The element type given here must match the pointer type used for the write below.
    mlrt::MultiArray array({1}, mlrt::MultiArrayDataType::Int32);
    *array.dataAs<std::int32_t>() = value;
    return array;
}

SeededPrefill prefillAndSeed(const mlrt::Model& prefill, const mlrt::Model& decode, const mlrt::MultiArray& embeds,
                             int inputLength, const std::vector<std::string>& required, int layerCount,
                             std::int64_t layerElements) {
    const auto start = std::chrono::steady_clock::now();
    SeededPrefill run;
    run.outputs = prefill.prediction(
        mlrt::DictionaryFeatureProvider{{"inputs_embeds", embeds}, {"input_len", int32Scalar(inputLength)}},
        ModelArrays::runOnce());
    const std::string missing = "prefill outputs missing";
    // The returned arrays are dropped: this pass just makes a missing output fail here, before any
    // state is built.
    for (const auto& name : required) requiredOutput(*run.outputs, name, missing);
    const mlrt::MultiArray kvK = requiredOutput(*run.outputs, "kv_k", missing);
    const mlrt::MultiArray kvV = requiredOutput(*run.outputs, "kv_v", missing);
    // The clock is read before seedState(), so the seeding time stays out of prefillSeconds.
    run.prefillSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.state = seedState(decode, kvK, kvV, layerCount, layerElements);
    return run;
}

std::shared_ptr<mlrt::DictionaryFeatureProvider> decodeStep(const mlrt::Model& decode, const mlrt::MultiArray& embeds,
                                                            int position, mlrt::State& state) {
    // The state goes in by non-const reference, so each sequence needs its own, seeded by its own
    // prefill.
    return decode.prediction(
        mlrt::DictionaryFeatureProvider{{"inputs_embeds", embeds}, {"cur_len", int32Scalar(position)}}, state);
}

}  // namespace ossavin::ChatterboxMLSupport
