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
// 512-wide layers over every row, and `encoderWork` any other stand-in
// network (see scripted_encoder_work.h), whose result is folded into the
// probabilities multiplied by zero.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../scripted_encoder_work.h"
#include "ossavin/diarizer/sortformer/offline/offline_sortformer.h"
#include "ossavin/diarizer/sortformer/sortformer_types.h"

namespace ossavin::testing {

// (seconds, Hz) parts: silence for 0 Hz, otherwise a tone at half scale
// with 20 ms raised-cosine fades; the models below tell a low tone (speaker
// 0, e.g. 300 Hz) from a high one (speaker 1, e.g. 2500 Hz).
std::vector<float> sound(std::initializer_list<std::pair<double, double>> parts, int rate = 16000);

// chunk 2, left 1, right 1, FIFO 4, cache 16, period 2.
SortformerConfig tinySortformerConfig();

struct SortformerModelOptions {
    int hiddenLayers = 0;
    EncoderWork encoderWork;
    // The metadata's five geometry values; absent writes the configuration's.
    std::optional<std::string> metadataJson;
    bool halfEmbeddings = true;
};

std::filesystem::path writeSortformerModel(const std::filesystem::path& folder, const SortformerConfig& config,
                                           const SortformerModelOptions& options = {});

// The whole-file model: "mel" [1, 128, window mel frames] band-major and
// "mel_length" in, "speaker_preds" [1, window frames, 4] out, with the
// probabilities of the streaming model above computed per output frame.
// With `arrivalOrder`, slots follow the order in which the two voices
// first speak within each window, as the real model orders them: the voice
// that dominates the window's start (activity weighted by 0.8^frame) takes
// slot 0, so a window that starts with the high tone reports it in slot 0
// and the low tone in slot 1.
std::filesystem::path writeOfflineSortformerModel(const std::filesystem::path& folder,
                                                  const OfflineSortformerConfig& config, bool arrivalOrder = false);

}  // namespace ossavin::testing
