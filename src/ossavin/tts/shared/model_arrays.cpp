/*
 * Turns model output arrays into plain floats and uses the same reading code to start a decode
 * model's state from prefill caches. A read checks layout and element type, checks the range, and
 * then copies run by run along the last dimension, working out a storage offset for each row.
 * Seeding works in two passes: the first validates both sources and every target buffer, the
 * second builds one array per buffer and passes them all to the model together.
 */
#include "ossavin/tts/shared/model_arrays.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "mlrt/array/half.h"

namespace ossavin {

ModelArrayError::ModelArrayError(Problem problem, const std::string& detail, int dataTypeCode)
    : TTSError("Ossavin.ModelArrayError", Kind::processingFailed, detail),
      problem_(problem),
      dataTypeCode_(dataTypeCode) {}

namespace ModelArrays {

namespace {

using Problem = ModelArrayError::Problem;

std::string stridesText(const mlrt::Shape& strides) {
    std::string text = "[";
    for (std::size_t i = 0; i < strides.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(strides[i]);
    }
    return text + "]";
}

// `prefix` leads the detail so that a caller can tell which array failed.
void checkReadable(const mlrt::MultiArray& array, const std::string& prefix = {}) {
    // The row copies below rely on an innermost stride of 1. An array without dimensions has no
    // strides and is refused here too, which lets rowOffset take the last dimension off without
    // underflow.
    const auto& strides = array.strides();
    if (strides.empty() || strides.back() != 1)
        throw ModelArrayError(Problem::layout, prefix + "innermost stride " + stridesText(strides) + " unsupported");
    const auto type = array.dataType();
    if (type != mlrt::MultiArrayDataType::Float16 && type != mlrt::MultiArrayDataType::Float32) {
        const int code = rawDataType(type);
        throw ModelArrayError(Problem::dataType, prefix + "unexpected dataType " + std::to_string(code), code);
    }
}

// Storage offset of the first element of row `row` (rows of the last dimension).
std::int64_t rowOffset(const mlrt::MultiArray& array, std::int64_t row) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    std::int64_t offset = 0;
    // Splits the row number into outer indexes, fastest-changing dimension first. For shape [2, 3,
    // 4] with strides [24, 8, 1], row 4 gives index 1 in the middle dimension (8) and index 1 in
    // the first (24), so the offset is 32.
    for (std::size_t d = shape.size() - 1; d-- > 0;) {
        // A zero-sized dimension counts as 1 to keep the remainder and the division defined.
        const std::int64_t dim = std::max<std::int64_t>(shape[d], 1);
        offset += (row % dim) * strides[d];
        row /= dim;
    }
    return offset;
}

// The offset counts elements, not bytes. The second branch may assume half floats because
// checkReadable lets only the two types through.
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
    // Reached by Int32 and by any value outside the listed cases.
    return 131104;
}

void readFloats(const mlrt::MultiArray& array, std::int64_t first, std::span<float> out) {
    checkReadable(array);
    const auto n = static_cast<std::int64_t>(out.size());
    // Comparing with count - n avoids adding first and n, which could overflow; the test before it
    // keeps that difference from going negative. With 10 values, first 8 and n 3 fail because 8 >
    // 7, while first 10 and n 0 pass.
    if (first < 0 || n > array.count() || first > array.count() - n)
        throw ModelArrayError(Problem::size, "model output holds " + std::to_string(array.count()) +
                                                 " values, needed " + std::to_string(first + n));
    if (n == 0) return;
    const std::int64_t last = std::max<std::int64_t>(array.shape().back(), 1);
    std::int64_t index = first;
    std::int64_t written = 0;
    // Each round copies up to the end of a row or of the request, whichever comes first, because
    // outer strides may leave gaps between rows. With rows of 4, first 6 and n 5, it takes 2
    // values from row 1 at column 2, then 3 from row 2 at column 0.
    while (written < n) {
        const std::int64_t row = index / last;
        const std::int64_t column = index % last;
        const std::int64_t take = std::min(last - column, n - written);
        copyElements(array, rowOffset(array, row) + column, out.data() + written, take);
        written += take;
        index += take;
    }
}

mlrt::PredictionOptions runOnce() {
    mlrt::PredictionOptions options;
    options.keepBuffers = false;
    return options;
}

std::optional<mlrt::MultiArray> outputArray(const mlrt::FeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    // The type is tested before the value is taken as an array, so another kind of feature gives
    // none.
    if (!value || value->type() != mlrt::FeatureType::multiArray) return std::nullopt;
    return value->multiArrayValue();
}

std::vector<float> floatBuffer(const mlrt::MultiArray& array) {
    // Checked ahead of readFloats' own check so that an unreadable array fails before a buffer of
    // its size is allocated.
    checkReadable(array);
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    readFloats(array, 0, values);
    return values;
}

std::shared_ptr<mlrt::State> seedState(const mlrt::Model& decode, const mlrt::MultiArray& kvK,
                                       const mlrt::MultiArray& kvV, int layerCount, std::int64_t layerElements) {
    // Two negative numbers would multiply to a plausible total: -2 layers of -3 elements would
    // match a source of 6 values.
    if (layerCount < 0 || layerElements < 0)
        throw ModelArrayError(Problem::size, "state seeding needs a non-negative layer geometry");
    const std::int64_t needed = std::int64_t{layerCount} * layerElements;
    const std::pair<const char*, const mlrt::MultiArray*> sources[] = {{"kv_k", &kvK}, {"kv_v", &kvV}};
    for (const auto& [name, source] : sources) {
        checkReadable(*source, std::string(name) + ": ");
        if (source->count() != needed)
            throw ModelArrayError(Problem::size, std::string(name) + " holds " + std::to_string(source->count()) +
                                                     " values, the decode state needs " + std::to_string(needed));
    }
    const auto& states = decode.description().states;
    std::map<std::string, const mlrt::FeatureDescription*> buffers;
    for (int layer = 0; layer < layerCount; ++layer) {
        for (const auto& [name, source] : sources) {
            const std::string buffer = std::string(name) + "_" + std::to_string(layer);
            const auto state =
                std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.name == buffer; });
            if (state == states.end()) throw ModelArrayError(Problem::missingBuffer, "state " + buffer + " missing");
            const std::int64_t count = mlrt::elementCount(state->shape);
            if (state->dataType != mlrt::MultiArrayDataType::Float16 || count != layerElements)
                throw ModelArrayError(Problem::size, "state " + buffer + " holds " + std::to_string(count) +
                                                         " values of dataType " +
                                                         std::to_string(rawDataType(state->dataType)) + ", needed " +
                                                         std::to_string(layerElements) + " contiguous half floats");
            // Kept so that the second pass can give each array the shape its state buffer
            // declares.
            buffers[buffer] = &*state;
        }
    }
    // A contiguous cache hands each layer over as a view (the runtime takes
    // half floats as they are and converts others); a strided one is copied
    // a layer at a time into a half-float array the runtime then takes.
    std::map<std::string, mlrt::MultiArray> initial;
    std::vector<float> scratch;
    for (int layer = 0; layer < layerCount; ++layer) {
        for (const auto& [name, source] : sources) {
            const std::string buffer = std::string(name) + "_" + std::to_string(layer);
            const mlrt::Shape& shape = buffers[buffer]->shape;
            // Layers lie one after another in logical order: with 12 elements per layer, layer 1
            // covers 12 to 23. The count check above makes the last layer end exactly at the end
            // of the source.
            const std::int64_t first = std::int64_t{layer} * layerElements;
            if (source->isContiguous()) {
                initial[buffer] = mlrt::MultiArray::view(*source, first, shape);
                continue;
            }
            // The scratch buffer is reused for every layer and source. Strided values pass through
            // single precision even when the source is half, since readFloats gathers them as
            // floats.
            scratch.resize(static_cast<std::size_t>(layerElements));
            readFloats(*source, first, scratch);
            mlrt::MultiArray values(shape, mlrt::MultiArrayDataType::Float16);
            mlrt::floatToHalf(scratch.data(), values.dataAs<std::uint16_t>(), scratch.size());
            initial[buffer] = std::move(values);
        }
    }
    return decode.makeState(initial);
}

}  // namespace ModelArrays

}  // namespace ossavin
