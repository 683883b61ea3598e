#include "ossavin/tts/chatterbox/chatterbox_ml_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "mlrt/array/half.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"

namespace ossavin::ChatterboxMLSupport {

namespace {

std::string stridesText(const mlrt::Shape& strides) {
    std::string text = "[";
    for (std::size_t i = 0; i < strides.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(strides[i]);
    }
    return text + "]";
}

void checkReadable(const mlrt::MultiArray& array) {
    const auto& strides = array.strides();
    if (strides.empty() || strides.back() != 1)
        throw ChatterboxError::processingFailed("innermost stride " + stridesText(strides) + " unsupported");
    const auto type = array.dataType();
    if (type != mlrt::MultiArrayDataType::Float16 && type != mlrt::MultiArrayDataType::Float32)
        throw ChatterboxError::processingFailed("unexpected MLMultiArray dataType " +
                                                std::to_string(rawDataType(type)));
}

// Storage offset of the first element of row `row` (rows of the last dimension).
std::int64_t rowOffset(const mlrt::MultiArray& array, std::int64_t row) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    std::int64_t offset = 0;
    for (std::size_t d = shape.size() - 1; d-- > 0;) {
        const std::int64_t dim = std::max<std::int64_t>(shape[d], 1);
        offset += (row % dim) * strides[d];
        row /= dim;
    }
    return offset;
}

void copyElements(const mlrt::MultiArray& array, std::int64_t storageOffset, float* out, std::int64_t n) {
    if (array.dataType() == mlrt::MultiArrayDataType::Float32) {
        std::memcpy(out, array.dataAs<const float>() + storageOffset, static_cast<std::size_t>(n) * sizeof(float));
    } else {
        mlrt::halfToFloat(array.dataAs<const std::uint16_t>() + storageOffset, out, static_cast<std::size_t>(n));
    }
}

}  // namespace

int rawDataType(mlrt::MultiArrayDataType type) noexcept {
    switch (type) {
        case mlrt::MultiArrayDataType::Float16: return 65552;
        case mlrt::MultiArrayDataType::Float32: return 65568;
        case mlrt::MultiArrayDataType::Float64: return 65600;
        case mlrt::MultiArrayDataType::Int32: break;
    }
    return 131104;
}

void readFloats(const mlrt::MultiArray& array, std::int64_t first, std::span<float> out) {
    checkReadable(array);
    const auto n = static_cast<std::int64_t>(out.size());
    if (first < 0 || n > array.count() || first > array.count() - n)
        throw ChatterboxError::processingFailed("model output holds " + std::to_string(array.count()) +
                                                " values, needed " + std::to_string(first + n));
    if (n == 0) return;
    const std::int64_t last = std::max<std::int64_t>(array.shape().back(), 1);
    std::int64_t index = first;
    std::int64_t written = 0;
    while (written < n) {
        const std::int64_t row = index / last;
        const std::int64_t column = index % last;
        const std::int64_t take = std::min(last - column, n - written);
        copyElements(array, rowOffset(array, row) + column, out.data() + written, take);
        written += take;
        index += take;
    }
}

std::vector<float> floatBuffer(const mlrt::MultiArray& array) {
    checkReadable(array);
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    readFloats(array, 0, values);
    return values;
}

void seedState(mlrt::State& state, const mlrt::MultiArray& kvK, const mlrt::MultiArray& kvV, int layerCount,
               std::int64_t layerElements) {
    checkReadable(kvK);
    checkReadable(kvV);
    if (layerCount < 0 || layerElements < 0)
        throw ChatterboxError::processingFailed("state seeding needs a non-negative layer geometry");
    const std::int64_t needed = std::int64_t{layerCount} * layerElements;
    if (kvK.count() < needed || kvV.count() < needed)
        throw ChatterboxError::processingFailed("prefill key/value outputs hold " +
                                                std::to_string(std::min(kvK.count(), kvV.count())) +
                                                " values, the decode state needs " + std::to_string(needed));
    for (int layer = 0; layer < layerCount; ++layer) {
        for (const char* kind : {"kv_k_", "kv_v_"}) {
            const mlrt::MultiArray buffer = state.multiArray(kind + std::to_string(layer));
            if (buffer.dataType() != mlrt::MultiArrayDataType::Float16 || !buffer.isContiguous() ||
                buffer.count() < layerElements)
                throw ChatterboxError::processingFailed("decode state buffer " + std::string(kind) +
                                                        std::to_string(layer) + " holds " +
                                                        std::to_string(buffer.count()) + " values, needed " +
                                                        std::to_string(layerElements) + " half floats");
        }
    }
    std::vector<float> scratch(static_cast<std::size_t>(layerElements));
    for (int layer = 0; layer < layerCount; ++layer) {
        for (const auto& [kind, source] : {std::pair<const char*, const mlrt::MultiArray*>{"kv_k_", &kvK},
                                           std::pair<const char*, const mlrt::MultiArray*>{"kv_v_", &kvV}}) {
            readFloats(*source, std::int64_t{layer} * layerElements, scratch);
            state.withMultiArray(kind + std::to_string(layer), [&](mlrt::MultiArray& buffer) {
                mlrt::floatToHalf(scratch.data(), buffer.dataAs<std::uint16_t>(), scratch.size());
            });
        }
    }
}

mlrt::MultiArray requiredOutput(const mlrt::FeatureProvider& outputs, const std::string& name,
                                const std::string& missing) {
    const auto value = outputs.featureValue(name);
    if (!value || value->type() != mlrt::FeatureType::multiArray) throw ChatterboxError::processingFailed(missing);
    return value->multiArrayValue();
}

mlrt::MultiArray int32Scalar(int value) {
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
        mlrt::DictionaryFeatureProvider{{"inputs_embeds", embeds}, {"input_len", int32Scalar(inputLength)}});
    const std::string missing = "prefill outputs missing";
    for (const auto& name : required) requiredOutput(*run.outputs, name, missing);
    const mlrt::MultiArray kvK = requiredOutput(*run.outputs, "kv_k", missing);
    const mlrt::MultiArray kvV = requiredOutput(*run.outputs, "kv_v", missing);
    run.prefillSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.state = decode.makeState();
    seedState(*run.state, kvK, kvV, layerCount, layerElements);
    return run;
}

std::shared_ptr<mlrt::DictionaryFeatureProvider> decodeStep(const mlrt::Model& decode, const mlrt::MultiArray& embeds,
                                                            int position, mlrt::State& state) {
    return decode.prediction(
        mlrt::DictionaryFeatureProvider{{"inputs_embeds", embeds}, {"cur_len", int32Scalar(position)}}, state);
}

}  // namespace ossavin::ChatterboxMLSupport
