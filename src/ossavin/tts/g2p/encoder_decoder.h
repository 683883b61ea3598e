#pragma once
// What the neural grapheme-to-phoneme models have in common: a compiled
// encoder and decoder pair loaded from one folder on the CPU, and greedy
// decoding that runs the whole prefix again at every step (no cache
// between steps) and takes the best score of the last position.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mlrt/model/model.h"

namespace ossavin::g2p {

// The first of `names` with nothing at folder/name, as that full path;
// none when all are there.
std::optional<std::filesystem::path> firstMissing(const std::filesystem::path& folder,
                                                  std::initializer_list<const char*> names);

// A compiled model folder, loaded for the CPU only.
std::shared_ptr<const mlrt::Model> loadOnCpu(const std::filesystem::path& modelFolder);

// The longest an input of `model` may be along its last axis, as its
// description declares it (a range's upper bound, the longest enumerated
// shape, or the one fixed shape); none when the input is missing, has no
// axis or declares no bound.
std::optional<std::int64_t> longestInput(const mlrt::Model& model, const std::string& name);

// An int32 array of shape [1, values.size()].
mlrt::MultiArray int32Row(const std::vector<std::int32_t>& values);

// Greedy decoding from the one-token prefix `start`. Each step runs the
// decoder on `inputsFor` the whole sequence so far; its output "logits"
// [1, >= L, V] (L the sequence length) scores the next id at position
// L - 1: the largest score wins (strictly larger, so the first of equal
// maxima; NaN never wins; a row without a number gives 0). Decoding stops
// at `endId` (not kept) or after `maximumSteps` ids. Returns the ids
// generated after `start`. `fail` must throw; it is called with the
// runtime's error when the decoder fails, and with none when "logits" is
// missing or of another shape.
std::vector<std::int32_t> greedyDecode(
    const mlrt::Model& decoder, std::int32_t start, std::int64_t endId, std::size_t maximumSteps,
    const std::function<mlrt::DictionaryFeatureProvider(const std::vector<std::int32_t>& sequence)>& inputsFor,
    const std::function<void(std::exception_ptr cause)>& fail);

}  // namespace ossavin::g2p
