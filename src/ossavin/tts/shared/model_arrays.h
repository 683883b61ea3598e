#pragma once
// Reading the arrays a synthesis model returns and seeding a stateful decode
// model from its prefill: the pieces every engine with a prefill-then-decode
// language model shares.
//
// Arrays of half or single precision are read with any outer strides; the
// innermost dimension must be contiguous. Reads never go past an array's
// logical element count, writes never past a state buffer's. Failures are a
// ModelArrayError, which names no engine: each engine may rethrow it as its
// own error.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/feature_provider.h"
#include "mlrt/model/model.h"
#include "mlrt/model/state.h"
#include "ossavin/tts/tts_error.h"

namespace ossavin {

// A model array the helpers below cannot read or write. The message is
// "Processing failed: <detail>"; the problem and the array's raw data type
// let an engine word it its own way.
class ModelArrayError : public TTSError {
public:
    enum class Problem {
        layout,         // innermost stride other than 1
        dataType,       // an element type the reader does not take
        size,           // fewer or more values than the geometry says
        missingBuffer,  // a state buffer the decode model does not have
    };

    ModelArrayError(Problem problem, const std::string& detail, int dataTypeCode = 0);

    Problem problem() const noexcept { return problem_; }
    // The raw data type (see rawDataType) for Problem::dataType, else 0.
    int dataTypeCode() const noexcept { return dataTypeCode_; }
    const std::string& detail() const noexcept { return payload(); }

private:
    Problem problem_;
    int dataTypeCode_;
};

namespace ModelArrays {

// The raw value each data type has in compiled model files:
// 65552 (half), 65568 (single), 65600 (double), 131104 (32-bit integer).
int rawDataType(mlrt::MultiArrayDataType type) noexcept;

// Options for a model predicted once per request (a prefill, a codec, a
// vocoder): its buffers are freed when the prediction ends rather than kept
// resident for the next request.
mlrt::PredictionOptions runOnce();

// The output `name` of a prediction as an array: none when the outputs lack
// it or hold another kind of value under that name. Every engine looks its
// outputs up through this, and reports a missing one in its own words.
std::optional<mlrt::MultiArray> outputArray(const mlrt::FeatureProvider& outputs, const std::string& name);

// The array's values in logical row-major order as 32-bit floats. Fails with
// Problem::layout ("innermost stride [..] unsupported") or Problem::dataType
// ("unexpected dataType <raw value>") before anything is copied.
std::vector<float> floatBuffer(const mlrt::MultiArray& array);

// out.size() values starting at logical element `first`, with the same
// checks; Problem::size when the range reaches past the array.
void readFloats(const mlrt::MultiArray& array, std::int64_t first, std::span<float> out);

// A new state of `decode` whose buffers "kv_k_<l>" and "kv_v_<l>" start from
// layer l's values of kvK and kvV (elements l x layerElements onward); other
// buffers start at zero. A contiguous half-precision cache is taken over
// without a copy: each buffer is a view of it, and the decode steps update it
// in place, so the caller gives kvK and kvV up (reads of them afterwards see
// the decode's updates). Any other cache is converted layer by layer (a
// strided one through one scratch row of layerElements floats), so the peak
// stays near the state plus one layer. Everything is checked before the
// state is made: both outputs readable and holding exactly layerCount x
// layerElements values (details start with "kv_k" or "kv_v"), every buffer
// present, half precision and exactly layerElements long (details start
// with "state kv_k_<l>" or "state kv_v_<l>").
std::shared_ptr<mlrt::State> seedState(const mlrt::Model& decode, const mlrt::MultiArray& kvK,
                                       const mlrt::MultiArray& kvV, int layerCount, std::int64_t layerElements);

}  // namespace ModelArrays

}  // namespace ossavin
