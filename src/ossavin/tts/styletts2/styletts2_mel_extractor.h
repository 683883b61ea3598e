#pragma once
// The reference spectrogram StyleTTS2's reference encoder reads: 24 kHz mono
// samples, reflect-extended by nFFT/2 on each side, framed every hopLength
// samples, windowed by a periodic Hann window of winLength points centred in
// an nFFT frame, power spectrum, an HTK-scale triangular filterbank laid out
// as if the audio were at filterSampleRate (no area normalisation), then
// (ln(logEpsilon + energy) − mean) / std.
//
// Output: nMels × frames floats, band-major (band m of frame t at
// m × frames + t); frames = (padded − nFFT) / hopLength + 1, so every input,
// the empty one included, gives at least one frame with the defaults.
//
// compute() keeps its buffers to itself: one extractor may serve several
// threads.

#include <cstddef>
#include <span>
#include <vector>

namespace ossavin {

struct StyleTTS2MelParameters {
    int nFFT = 2048;
    int winLength = 1200;
    int hopLength = 300;
    int nMels = 80;
    int filterSampleRate = 16000;
    float mean = -4.0f;
    float std = 4.0f;
    float logEpsilon = 0.00001f;
};

class StyleTTS2MelExtractor {
public:
    struct Result {
        std::vector<float> mel;
        int frames = 0;
    };

    // Requires nFFT > 0, 0 < winLength ≤ nFFT, hopLength > 0 and nMels > 0
    // (std::invalid_argument otherwise).
    explicit StyleTTS2MelExtractor(StyleTTS2MelParameters parameters = {});

    Result compute(std::span<const float> audio) const;

    const std::vector<float>& window() const noexcept { return window_; }
    const std::vector<float>& filterbank() const noexcept { return filterbank_; }
    int frequencyBins() const noexcept { return nFreqBins_; }

    static std::vector<float> reflectPad(std::span<const float> x, std::size_t pad);

private:
    StyleTTS2MelParameters parameters_;
    int nFreqBins_;
    std::vector<float> window_;
    std::vector<float> filterbank_;
};

}  // namespace ossavin
