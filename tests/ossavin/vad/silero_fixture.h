#pragma once
// A Silero detector written as a real recurrent ML program of the published
// layout: the 64 context samples and the 4096-sample chunk (4160 samples)
// reflect-padded by 64 on the right, a short-time Fourier transform done as
// a strided convolution with a 258 × 256 basis (129 real and 129 imaginary
// rows of a Hann-windowed DFT), the magnitude, four 3-tap convolutions with
// ReLU (129→128, 128→64 stride 2, 64→64 stride 2, 64→128), an LSTM of 128
// units over the 8 resulting frames started from the given state, ReLU, a
// 1×1 convolution to one channel, a sigmoid, and the mean over the frames.
//
// Weights are supplied by the test: energyFollowing() makes the probability
// follow the loudness of the audio (near 1 for frames whose mean spectral
// magnitude exceeds a threshold, near 0 below it), random() gives seeded
// weights of the published size whose state carries from chunk to chunk.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mlrt/model/model.h"

namespace ossavin::testing {

struct SileroWeights {
    static constexpr int bins = 129;
    static constexpr int window = 256;
    static constexpr int hidden = 128;

    std::vector<float> conv[4];      // [128,129,3], [64,128,3], [64,64,3], [128,64,3]
    std::vector<float> convBias[4];  // 128, 64, 64, 128
    std::vector<float> weightIh;     // [512, 128], gate blocks [input, forget, output, cell]
    std::vector<float> weightHh;     // [512, 128]
    std::vector<float> lstmBias;     // 512
    std::vector<float> decoder;      // [1, 128, 1]
    float decoderBias = 0;

    static SileroWeights energyFollowing(float magnitudeThreshold);
    static SileroWeights random(unsigned seed);
};

struct SileroModelOptions {
    std::string probabilityName = "vad_output";
    std::string hiddenName = "new_hidden_state";
    std::string cellName = "new_cell_state";
    int hiddenValues = 128;  // fewer: the hidden-state output is cut to this many values
};

// Writes the compiled model folder and returns it.
std::filesystem::path writeSileroModel(const std::filesystem::path& folder, const SileroWeights& weights,
                                       const SileroModelOptions& options = {});
std::shared_ptr<mlrt::Model> loadSileroModel(const std::filesystem::path& folder, const SileroWeights& weights,
                                             const SileroModelOptions& options = {});

}  // namespace ossavin::testing
