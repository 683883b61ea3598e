#pragma once
// Chatterbox's use of the shared model-array helpers (ossavin/tts/shared/
// model_arrays.h), with their failures as ChatterboxError, and the prefill
// and decode calls both Chatterbox engines make.

#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/model.h"
#include "mlrt/model/state.h"
#include "ossavin/tts/shared/stateful_decoder_geometry.h"

namespace ossavin::ChatterboxMLSupport {

// ModelArrays::floatBuffer, readFloats and seedState. Their failures are
// ChatterboxError::processingFailed with the shared detail (for an element
// type the reader does not take: "unexpected dataType <raw value>").
std::vector<float> floatBuffer(const mlrt::MultiArray& array);
void readFloats(const mlrt::MultiArray& array, std::int64_t first, std::span<float> out);
std::shared_ptr<mlrt::State> seedState(const mlrt::Model& decode, const mlrt::MultiArray& kvK,
                                       const mlrt::MultiArray& kvV, int layerCount, std::int64_t layerElements);

// The named output as an array; processingFailed(missing) when it is absent
// or not an array.
mlrt::MultiArray requiredOutput(const mlrt::FeatureProvider& outputs, const std::string& name,
                                const std::string& missing);

// Refuses (processingFailed) a geometry whose decode context leaves no
// position after a full prefill window: its step limit would be 0, and the
// decode loop would have no bound.
void requireDecodeRoom(const StatefulDecoderGeometry& geometry);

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
// missing"), and seeds a new state of the decode model from "kv_k" and "kv_v"
// (which the state may then share: read only the other outputs). The
// prefill keeps no buffers between requests.
SeededPrefill prefillAndSeed(const mlrt::Model& prefill, const mlrt::Model& decode, const mlrt::MultiArray& embeds,
                             int inputLength, const std::vector<std::string>& required, int layerCount,
                             std::int64_t layerElements);

// One decode call on "inputs_embeds" and "cur_len" = position, with the state.
std::shared_ptr<mlrt::DictionaryFeatureProvider> decodeStep(const mlrt::Model& decode, const mlrt::MultiArray& embeds,
                                                            int position, mlrt::State& state);

}  // namespace ossavin::ChatterboxMLSupport
