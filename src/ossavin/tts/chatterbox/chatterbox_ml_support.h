#pragma once
// Reading model outputs of either float width, and seeding a stateful decode
// model's key/value buffers from a prefill model's outputs.
//
// Arrays of half or single precision are accepted with any outer strides;
// the innermost dimension must be contiguous. Reads never go past an array's
// logical element count, writes never past a state buffer's.

#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/model.h"
#include "mlrt/model/state.h"

namespace ossavin::ChatterboxMLSupport {

// The array's values in logical row-major order as 32-bit floats. Throws
// ChatterboxError::processingFailed for an innermost stride other than 1
// ("innermost stride [..] unsupported") or another element type
// ("unexpected MLMultiArray dataType <raw value>").
std::vector<float> floatBuffer(const mlrt::MultiArray& array);

// out.size() values starting at logical element `first`, with the same
// checks; fails with processingFailed when the range reaches past the array.
void readFloats(const mlrt::MultiArray& array, std::int64_t first, std::span<float> out);

// Writes layer l's values of kvK and kvV (elements l x layerElements onward)
// into the half-precision state buffers "kv_k_<l>" and "kv_v_<l>", layer by
// layer through one scratch row of layerElements floats, so the peak stays
// near the state's own size. Both outputs must hold layerCount x
// layerElements values and every buffer at least layerElements elements,
// else processingFailed before anything is written. Unknown buffer names
// fail with the state's error.
void seedState(mlrt::State& state, const mlrt::MultiArray& kvK, const mlrt::MultiArray& kvV, int layerCount,
               std::int64_t layerElements);

// The named output as an array; processingFailed(missing) when it is absent
// or not an array.
mlrt::MultiArray requiredOutput(const mlrt::FeatureProvider& outputs, const std::string& name,
                                const std::string& missing);

// A one-element 32-bit integer array, the form of every length and position input.
mlrt::MultiArray int32Scalar(int value);

// The prefill's outputs and the decode state seeded from them.
struct SeededPrefill {
    std::shared_ptr<mlrt::DictionaryFeatureProvider> outputs;
    std::shared_ptr<mlrt::State> state;
    double prefillSeconds = 0;  // the prediction and the output checks, not the seeding
};

// Runs the prefill on "inputs_embeds" and "input_len", requires every name of
// `required` (and "kv_k", "kv_v") as array outputs ("prefill outputs
// missing"), and seeds a new state of the decode model from "kv_k" and "kv_v".
SeededPrefill prefillAndSeed(const mlrt::Model& prefill, const mlrt::Model& decode, const mlrt::MultiArray& embeds,
                             int inputLength, const std::vector<std::string>& required, int layerCount,
                             std::int64_t layerElements);

// One decode call on "inputs_embeds" and "cur_len" = position, with the state.
std::shared_ptr<mlrt::DictionaryFeatureProvider> decodeStep(const mlrt::Model& decode, const mlrt::MultiArray& embeds,
                                                            int position, mlrt::State& state);

// The raw value a platform array type reports for each data type:
// 65552 (half), 65568 (single), 65600 (double), 131104 (32-bit integer).
int rawDataType(mlrt::MultiArrayDataType type) noexcept;

}  // namespace ossavin::ChatterboxMLSupport
