#pragma once
// The last two stages both Chatterbox engines share: the flow model turns
// the voice's prompt tokens and the generated speech tokens into a mel
// spectrogram (two frames per token), and the HiFT vocoder turns the speech
// frames into samples (480 per frame), followed by 20 ms of silence and a
// 20 ms raised-cosine fade-in at the start.

#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/model.h"
#include "ossavin/tts/chatterbox/chatterbox_tables.h"
#include "ossavin/tts/shared/split_mix64.h"

namespace ossavin::ChatterboxRender {

struct Buckets {
    int flowTokens = 500;  // F: token positions of the flow input
    int melFrames = 1000;  // M: frames of the flow output and vocoder input
};

// Runs the flow over the prompt tokens, then the speech tokens, zero-padded
// to F, with Gaussian noise in the first 2(P + S) frames of each of the 80
// bins (bin by bin). Fails with processingFailed when the tokens or the
// prompt features do not fit the buckets, or the "mel" output is missing or
// holds fewer than 80 x M values.
mlrt::MultiArray runFlow(const mlrt::Model& flow, const ChatterboxTables::Voice& voice,
                         const std::vector<int>& speechTokens, Buckets buckets, SplitMix64& rng);

// Moves the speech frames (after the prompt's 2P) of the flow mel to frame 0,
// draws 8 phases and 9 x 480 x M noise values, runs the vocoder and returns
// at most melFrames x 480 samples with the silent, faded-in start.
std::vector<float> runVocoder(const mlrt::Model& vocoder, const mlrt::MultiArray& mel, int melFrames, int promptTokens,
                              Buckets buckets, SplitMix64& rng);

// Both stages over the speech tokens: the flow, then the vocoder over their
// 2S frames; each stage's wall time goes to its slot.
std::vector<float> renderSpeech(const mlrt::Model& flow, const mlrt::Model& vocoder,
                                const ChatterboxTables::Voice& voice, const std::vector<int>& speechTokens,
                                Buckets buckets, SplitMix64& rng, double& flowSeconds, double& vocoderSeconds);

// The start of every result: the first 480 samples 0, the next 480 faded in.
void fadeIn(std::vector<float>& samples) noexcept;

}  // namespace ossavin::ChatterboxRender
