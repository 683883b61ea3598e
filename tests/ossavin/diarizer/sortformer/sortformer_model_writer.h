#pragma once
// Writes small compiled streaming Sortformer models with the real input and
// output names (fp16 embeddings, as the published builds return them) whose
// speaker probabilities follow the audio, so the expected diarization is
// known:
//
//   the embedding of a frame holds, in its first two values, the loudest
//   log-mel value over its 8 mel frames in the low bands (below about
//   570 Hz) and in the upper bands (above about 1.7 kHz); the rest is 0;
//   a frame's probabilities are computed from its embedding alone:
//     speaker 0 = sigmoid((g0 + 5) / 2) × sigmoid((g0 − g1) / 2)   (a low tone)
//     speaker 1 = sigmoid((g1 + 5) / 2) × sigmoid((g1 − g0) / 2)   (a high tone)
//     speakers 2 and 3 = 0.
// The cache, FIFO and chunk rows are compacted (valid rows only) before the
// probabilities, as the real model returns them. `hiddenLayers` adds dense
// 512-wide layers over every row (the work of a realistically sized model)
// whose result is folded into the probabilities multiplied by zero.

#include <filesystem>
#include <optional>
#include <string>

#include "ossavin/diarizer/sortformer/offline/offline_sortformer.h"
#include "ossavin/diarizer/sortformer/sortformer_types.h"

namespace ossavin::testing {

// chunk 2, left 1, right 1, FIFO 4, cache 16, period 2.
SortformerConfig tinySortformerConfig();

struct SortformerModelOptions {
    int hiddenLayers = 0;
    // The metadata's five geometry values; absent writes the configuration's.
    std::optional<std::string> metadataJson;
    bool halfEmbeddings = true;
};

std::filesystem::path writeSortformerModel(const std::filesystem::path& folder, const SortformerConfig& config,
                                           const SortformerModelOptions& options = {});

// The whole-file model: "mel" [1, 128, window mel frames] band-major and
// "mel_length" in, "speaker_preds" [1, window frames, 4] out, with the
// probabilities of the streaming model above computed per output frame.
std::filesystem::path writeOfflineSortformerModel(const std::filesystem::path& folder,
                                                  const OfflineSortformerConfig& config);

}  // namespace ossavin::testing
