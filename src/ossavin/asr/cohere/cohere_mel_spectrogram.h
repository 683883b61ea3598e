#pragma once
// The Cohere log-mel front end: pre-emphasis, zero-padded framing, a
// Hann-windowed real FFT, a Slaney-scale filter bank with area
// normalisation, natural-log compression and per-band mean and variance
// normalisation over the frames that carry audio.
//
// Immutable after construction; compute() works on buffers of its own, so
// any number of threads may call it at once.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace ossavin {

// A front-end configuration that cannot produce a spectrogram; the text
// names the field.
class CohereMelConfigurationError : public base::Error {
public:
    explicit CohereMelConfigurationError(const std::string& message);
};

class CohereMelSpectrogram {
public:
    struct Config {
        int sampleRate;
        int winLength;  // samples
        int hopLength;  // samples
        int nMels;
        float fMin;  // Hz
        float fMax;  // Hz
        float preemph;
        float magPower;
        float logZeroGuard;
        float cmvnEpsilon;

        // What the recogniser uses: 16 kHz, 400-sample window, 160-sample
        // hop, 128 bands over 0–8000 Hz, pre-emphasis 0.97, power spectrum,
        // log guard 2^-24, normalisation epsilon 1e-5.
        static Config standard();
    };

    struct Output {
        std::vector<std::vector<float>> mel;  // nMels rows of frame values
        int validFrames = 0;
    };

    // Bounds a configuration must keep.
    static constexpr int maximumWinLength = 1 << 16;
    static constexpr int maximumMels = 1024;

    // Throws CohereMelConfigurationError for a hop or window below what
    // framing needs (a hop of 0, a window under 2 samples or over
    // maximumWinLength), no bands or more than maximumMels, a sample rate
    // that is not positive, a frequency range that is not finite, starts
    // below 0 or is empty, or non-finite or negative factors.
    explicit CohereMelSpectrogram(const Config& config);

    const Config& config() const noexcept { return config_; }
    int nFFT() const noexcept { return nFFT_; }
    const std::vector<float>& paddedWindow() const noexcept { return paddedWindow_; }
    const std::vector<std::vector<float>>& melFilter() const noexcept { return melFilter_; }

    Output compute(const std::vector<float>& audio) const;
    // max(samples, 0) / hop: the frames compute() marks valid.
    int validFrameCount(std::int64_t samples) const noexcept;

    // Every row brought to `fixedFrames` frames (cut, or zeros appended by
    // the first row's length); the feature length is min(fixedFrames,
    // validFrames). Rows are returned unchanged when there are none.
    static std::pair<std::vector<std::vector<float>>, int> padOrTruncate(std::vector<std::vector<float>> mel,
                                                                         int validFrames, int fixedFrames);

    static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax);

private:
    Config config_;
    int nFFT_;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    // Per band, the first and one-past-last bins with a weight.
    std::vector<std::pair<int, int>> filterSpans_;
};

}  // namespace ossavin
