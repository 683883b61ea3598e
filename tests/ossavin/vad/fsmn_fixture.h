#pragma once
// A tiny FSMN model set written as real ML programs with the detector's
// tensor names: the preprocessor's one feature is the mean power of each
// frame (at 16-bit scale, the other 399 values 0), and the scorer's silence
// class is sigmoid(10 − power × 1e-7) with speech as its complement, so a
// frame of a ±0.5 square wave is speech and a silent frame is silence.

#include <filesystem>
#include <string>

namespace ossavin::testing {

struct FsmnModelOptions {
    int hop = 160;  // samples per feature frame
    std::string featuresName = "features";
    std::string scoresName = "scores";
    int featureValues = 400;  // fewer: each feature frame is this short
    int scoredFrames = 0;     // more than 0: the scores are cut to this many frames
};

// Writes FsmnVadPreprocessor.mlmodelc and FsmnVad.mlmodelc into folder.
void writeFsmnModels(const std::filesystem::path& folder, const FsmnModelOptions& options = {});

}  // namespace ossavin::testing
