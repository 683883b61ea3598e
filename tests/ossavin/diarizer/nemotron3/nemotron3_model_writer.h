#pragma once
// Writes small compiled Nemotron 3 model folders with the real feature names
// and float16 outputs, at a geometry the test configuration injects, and
// the two weight files beside them.
//
// With W = tinyProjection() (F × M rows of D values) and V = tinySpeakerMap()
// (D rows of S values):
//   monolithic: chunk_pre_encode_embs = (chunk viewed as C rows of F × M) · W;
//               the sequence is spkcache, fifo, then those C rows;
//   split:      the sequence is "packed".
//   speaker_preds = sigmoid(sequence · V) (split: times output_mask);
//   speaker_preds_10ms repeats every row U times.

#include <filesystem>
#include <string>
#include <vector>

#include "../scripted_encoder_work.h"
#include "ossavin/diarizer/nemotron3/nemotron3_config.h"

namespace ossavin::testing {

// S 2, D 4, F 2, M 4, U 2; chunk 2 + right context 1, FIFO 3, cache 4.
Nemotron3Config tinyNemotron3Config(bool split = false);
std::vector<float> tinyProjection(const Nemotron3Config& config);
std::vector<float> tinySpeakerMap(const Nemotron3Config& config);
std::vector<float> tinySilenceEmbedding(const Nemotron3Config& config);

// Writes `folder`/<modelFileName> (the graph the configuration names) and,
// unless told otherwise, the silence embedding and (split) projection files
// into `folder`. Returns the model folder. `hiddenLayers` (monolithic graph
// only) adds dense D-wide layers over every sequence row, and
// `encoderWork` (monolithic graph only) any other stand-in network (see
// scripted_encoder_work.h), folded into the logits multiplied by zero.
// `metadataJson`, when given, is the model's metadata.json (declared
// shapes and ranges of its features).
std::filesystem::path writeNemotron3Model(const std::filesystem::path& folder, const Nemotron3Config& config,
                                          bool withWeightFiles = true, int hiddenLayers = 0,
                                          const std::string& metadataJson = {}, const EncoderWork& encoderWork = {});
void writeFloats(const std::filesystem::path& path, const std::vector<float>& values, int extraBytes = 0);

}  // namespace ossavin::testing
