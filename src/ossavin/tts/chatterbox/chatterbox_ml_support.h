#pragma once
// Reading model outputs of either float width, and seeding a stateful decode
// model's key/value buffers from a prefill model's outputs.
//
// Arrays of half or single precision are accepted with any outer strides;
// the innermost dimension must be contiguous. Reads never go past an array's
// logical element count, writes never past a state buffer's.

#include <cstdint>
#include <span>
#include <vector>

#include "mlrt/array/multi_array.h"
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

// The raw value a platform array type reports for each data type:
// 65552 (half), 65568 (single), 65600 (double), 131104 (32-bit integer).
int rawDataType(mlrt::MultiArrayDataType type) noexcept;

}  // namespace ossavin::ChatterboxMLSupport
