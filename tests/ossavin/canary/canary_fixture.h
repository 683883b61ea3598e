#pragma once
// A tiny Canary model set written as real ML programs with the family's
// tensor names and shapes. The preprocessor cuts the 15 s window into 75
// frames of 3200 samples and measures each frame's mean absolute level; the
// encoder places level and "has audio" in channels 0 and 1 of a
// [1, 1024, 188] output; the decoder counts the filled positions of its
// mask to know which frame comes next (after the ten-token prompt) and
// returns that frame's level, audio flag and index as its hidden state; the
// projection scores one token per frame:
//   16 + (frame index mod 60) × 4 + min(3, floor(16 × level)),
// and the end token 3 once the frames with audio are used up. Windows start
// 60 frames apart, so a frame yields the same token in every window that
// holds it, and the reference transcript of any audio is computable here.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ossavin/download/model_variant_types.h"

namespace ossavin::testing {

inline constexpr int kCanaryFrameSamples = 3200;

struct CanaryFixtureOptions {
    CanaryPrecision precision = CanaryPrecision::int4;
    std::int64_t encoderFrames = 188;   // frames of the encoder output
    std::int64_t decoderHidden = 1024;  // width of the decoder output
    bool nanLogits = false;             // the projection's scores are all NaN
    std::string logitsName = "logits";  // name of the projection output
    bool writeVocabulary = true;
};

// Writes the four compiled models of the precision and vocab.json (piece of
// token id n ≥ 16: "▁t<n>").
void writeCanaryModelSet(const std::filesystem::path& folder, const CanaryFixtureOptions& options = {});

// The tokens the tiny models give for `audio` decoded as one long window.
std::vector<std::int32_t> canaryReferenceTokens(std::span<const float> audio);

// The transcript of those tokens: "t<n>" words joined by single spaces.
std::string canaryReferenceText(std::span<const float> audio);

// Spoken English from espeak-ng at 16 kHz, repeated until at least
// `minimumSeconds` long; empty when the tools are missing.
std::vector<float> spokenAudio(const std::string& text, double minimumSeconds);

}  // namespace ossavin::testing
