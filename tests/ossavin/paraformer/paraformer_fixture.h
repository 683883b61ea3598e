#pragma once
// Tiny models of the 560-wide feature families (Paraformer and SenseVoice)
// written as real ML programs with the families' tensor names and shapes.
//
// The preprocessor cuts the waveform into frames of 960 samples (60 ms) and
// gives each frame two features: its mean absolute level (in the caller's
// units, the waveform's scale undone) and 1. A frame is voiced when its
// level exceeds 0.01; a voiced frame stands for one token chosen by its
// level: bucket min(3, floor(16 × level)).
//
// Paraformer: the encoder copies the two features into channels 0 and 1 of
// its 512-wide rows (and accepts only the five bucket lengths); the CIF
// model gives a voiced row the weight 1 and a silent one 0, so every voiced
// frame fires one embedding equal to its row; the decoder scores token
// 3 + bucket for each embedding: "中", "文", "语", "音".

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ossavin/asr/paraformer/paraformer_config.h"

namespace ossavin::testing {

inline constexpr std::int64_t kFrameSamples = 960;

// Writes the preprocessor model into folder/<name>.mlmodelc.
void writeFramePreprocessor(const std::filesystem::path& folder, const std::string& name);
// Writes a compiled model folder (model.mil, weights, metadata, and the
// compiled-model marker file).
void writeCompiledProgram(const std::filesystem::path& folder, const std::string& mil, const void* weights,
                          const std::string& metadataJson);

struct ParaformerFixtureOptions {
    ParaformerPrecision precision = ParaformerPrecision::fp16;
    bool nanLogits = false;
    bool shortAlphas = false;  // the CIF model returns one weight only
    std::string logitsName = "logits";
    bool writeVocabulary = true;
};

void writeParaformerModelSet(const std::filesystem::path& folder, const ParaformerFixtureOptions& options = {});

// The bucket of each 960-sample frame of the audio; -1 for a silent frame.
std::vector<int> frameBuckets(std::span<const float> audio);
// What the tiny Paraformer models transcribe.
std::string paraformerReferenceText(std::span<const float> audio);

// A square wave of the given level (mean absolute value) and length.
void appendBurst(std::vector<float>& audio, float level, double seconds);
void appendSilence(std::vector<float>& audio, double seconds);

}  // namespace ossavin::testing
