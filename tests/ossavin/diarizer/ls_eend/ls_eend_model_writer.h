#pragma once
// Writes small compiled LS-EEND model folders with the real inputs, outputs,
// six state tensors and metadata entry "config", whose probabilities follow
// the audio so the expected diarization is known:
//
//   output frame t of a chunk reads the chunk's mel frames
//   [t × subsampling, (t + 1) × subsampling) — one output frame behind its
//   own frames, which is what a convDelay of 1 with subsampling frames of
//   left context undoes. With g0 and g1 the means of the lower and the upper
//   half of the (normalised) mel bands over those frames:
//     speaker 0 = sigmoid(4 (g0 + g1)) × sigmoid(4 (g0 − g1))   (a low tone)
//     speaker 1 = sigmoid(4 (g0 + g1)) × sigmoid(4 (g1 − g0))   (a high tone)
//   further speaker columns copy speaker 1 scaled by 0.
// The state advances as enc_scale += 1 per chunk (a chunk counter); the
// other five states pass through. `hiddenLayers` adds that many dense layers
// of width nUnits over all mel frames (work of a realistically sized model)
// whose result is folded into the counter multiplied by zero. With
// `failFromChunk` n > 0 every prediction fails once the counter has reached
// n (a gather past the end of an n-long table), leaving the state as it was.

#include <filesystem>
#include <string>

#include "ossavin/diarizer/ls_eend/ls_eend_model.h"

namespace ossavin::testing {

// 8 kHz, 0.1 s frames, chunks of 4 frames, 2 speakers, 8 mel bands,
// convDelay 1 and subsampling 10 frames of left context.
LSEENDMetadata tinyLSEENDMetadata();

// `configJson` replaces the metadata entry "config" when not empty; with
// `omitConfig` the model has no such entry.
std::filesystem::path writeLSEENDModel(const std::filesystem::path& folder, const LSEENDMetadata& metadata,
                                       int hiddenLayers = 0, int failFromChunk = 0, const std::string& configJson = {},
                                       bool omitConfig = false);

}  // namespace ossavin::testing
