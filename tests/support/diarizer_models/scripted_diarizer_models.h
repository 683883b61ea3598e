#pragma once
// Scripted diarizer models: compiled ML programs with the real models'
// inputs, outputs and shapes whose answers follow the audio, so a test knows
// the diarization it should get.
//
// Both models cut 159030 samples into 589 frames of 270 samples and measure
// per frame the energy e = mean(x²) and the brightness b = mean(Δx²) / e,
// where Δx is the first difference (b ≈ 4 sin²(π f / 16000) for a tone of f
// Hz). A voice below about 1.5 kHz has b < 0.35 ("low"), one above about
// 3 kHz has b > 0.35 ("high").
//
// Segmentation "audio" [1, 1, 160000] → "segments" [1, 589, 7]: class 0
// scores 2e-5 (silence), class 1 scores e × P(low), class 2 e × P(high),
// the pair classes 0. So a low voice is local speaker 0, a high voice local
// speaker 1, and frames quieter than about 0.006 RMS are silence.
// Optionally the measures are first averaged over neighbouring frames.
//
// Embedding "waveform" [3, 160000], "mask" [3, 589] → "embedding" [3, 256]:
// with E and D the mask-weighted sums of e and of mean(Δx²) of a row, and
// h = sigmoid(30 (D / E − 0.35)), the row's embedding is
// [10 (1 − h), 10 h, 1000 × mean square of waveform rows 1 and 2, 0, ...]:
// a low and a high voice point along different axes, and value 2 reports
// audio written into the rows the diarizer should leave empty.
//
// `workLayers` adds that many dense 270 × 270 layers over the frames whose
// result is folded into the output multiplied by zero: the weights and work
// of a realistically sized model (about 20 for the segmentation model, 90
// for the embedding model), the answers unchanged.

#include <filesystem>
#include <optional>

namespace ossavin::testing {

inline constexpr int scriptedFrames = 589;
inline constexpr int scriptedFrameSamples = 270;

struct ScriptedSegmentationOptions {
    int workLayers = 0;
    int classes = 7;         // scores per frame
    bool nameOutput = true;  // false: the output is called "scores_out"
    // With n > 1, e and mean(Δx²) are averaged over n frames around each
    // frame first, as a trained model hears speech through short pauses.
    int smoothFrames = 0;
    // With v > 0, class 4 (local speakers 0 and 1 at once) scores e² / v: two
    // voices at once add their power, so a frame whose energy exceeds v
    // (divided by the larger voice probability) counts as both speakers.
    // Pick v between one voice's energy and two voices' energy.
    double pairEnergy = 0;
};

struct ScriptedEmbeddingOptions {
    int workLayers = 0;
    int values = 256;  // values per batch row of the output (more are zeros)
};

std::filesystem::path writeScriptedSegmentationModel(const std::filesystem::path& folder,
                                                     const ScriptedSegmentationOptions& options = {});
std::filesystem::path writeScriptedEmbeddingModel(const std::filesystem::path& folder,
                                                  const ScriptedEmbeddingOptions& options = {});

// The whole-recording diarizer's embedding stack over the same measures.
// FBANK "audio" [1, 1, 160000] → "fbank_features" [1, 589, 2]: per frame
// e and mean(Δx²). Embedding "fbank_features" [1, 589, 2], "weights"
// [1, 589] → "embedding" [1, 256]: [10 (1 − h), 10 h, 0, ...] with h from
// the weighted sums as above. PldaRho "embeddings" [n, 256] → "rho"
// [n, 128]: three times the first 128 values; n is any count, or exactly
// `fixedBatch` when given.
std::filesystem::path writeScriptedFbankModel(const std::filesystem::path& folder);
// `workLayers` works as above, over the FBANK features spread to 270 values.
std::filesystem::path writeScriptedWeightedEmbeddingModel(const std::filesystem::path& folder, int workLayers = 0);
std::filesystem::path writeScriptedPldaModel(const std::filesystem::path& folder, std::optional<int> fixedBatch = {});

}  // namespace ossavin::testing
