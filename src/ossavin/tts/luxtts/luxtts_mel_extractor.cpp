/*
 * Converts prompt samples into log-mel frames. The signal is padded by half a window on both
 * sides, then each hop is windowed, transformed, reduced to magnitudes, weighted by the filterbank
 * and put through a floored logarithm. The window and filterbank are function-local statics, built
 * on first use and read-only afterwards, while the transform belongs to the extractor.
 */
#include "ossavin/tts/luxtts/luxtts_mel_extractor.h"

#include <algorithm>
#include <cmath>

#include "ossavin/shared/audio_mel_spectrogram.h"
#include "ossavin/shared/real_fft.h"
#include "ossavin/tts/luxtts/luxtts_types.h"

namespace ossavin {

namespace {

constexpr int kBins = LuxTtsConstants::nFFT / 2 + 1;

// Builds one triangle per band over the DFT bins. The nMels + 2 edges are evenly spaced on the mel
// scale from 0 Hz to half the sample rate, and neighbouring bands share edges: band 0 uses edges
// 0, 1 and 2, band 1 uses edges 1, 2 and 3.
std::vector<float> htkMelFilterbank(int nFFT, int nMels, int sampleRate) {
    const auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    const double nyquist = sampleRate / 2.0;
    const double top = mel(nyquist);
    std::vector<double> edges(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t k = 0; k < edges.size(); ++k) {
        const double m = top * static_cast<double>(k) / static_cast<double>(nMels + 1);
        edges[k] = 700.0 * (std::pow(10.0, m / 2595.0) - 1.0);
    }
    const int bins = nFFT / 2 + 1;
    std::vector<float> weights(static_cast<std::size_t>(nMels) * bins, 0.0f);
    for (int m = 0; m < nMels; ++m) {
        const double lower = edges[m], centre = edges[m + 1], upper = edges[m + 2];
        for (int j = 0; j < bins; ++j) {
            // The last bin falls exactly on the top frequency. At 24 kHz with 1024 points the bins
            // are 12000 / 512 = 23.4375 Hz apart.
            const double f = nyquist * j / (nFFT / 2);
            // The lower of the rising and falling slopes gives the triangle: 1 at the centre, 0 at
            // both edges. Outside the band one slope is negative, and the outer max turns that
            // into 0.
            const double w = std::max(0.0, std::min((f - lower) / (centre - lower), (upper - f) / (upper - centre)));
            weights[static_cast<std::size_t>(m) * bins + j] = static_cast<float>(w);
        }
    }
    return weights;
}

}  // namespace

const std::vector<float>& LuxTtsMelExtractor::hannWindow() {
    static const std::vector<float> window = AudioMelSpectrogram::createHannWindow(LuxTtsConstants::nFFT, true);
    return window;
}

const std::vector<float>& LuxTtsMelExtractor::melFilterbank() {
    static const std::vector<float> filterbank =
        htkMelFilterbank(LuxTtsConstants::nFFT, LuxTtsConstants::nMels, LuxTtsConstants::melSampleRate);
    return filterbank;
}

LuxTtsMelExtractor::LuxTtsMelExtractor() : fft_(std::make_unique<RealFFT>(LuxTtsConstants::nFFT)) {}

// Defined here because the header only forward-declares RealFFT, and unique_ptr needs the complete
// type to delete it.
LuxTtsMelExtractor::~LuxTtsMelExtractor() = default;

int LuxTtsMelExtractor::frameCount(std::size_t sampleCount) noexcept {
    // Adding half a hop rounds to the nearest frame count: 383 samples give 511 / 256 = 1 frame,
    // 384 give 2.
    return static_cast<int>((sampleCount + 128) / LuxTtsConstants::hopLength);
}

std::vector<std::vector<float>> LuxTtsMelExtractor::extract(std::span<const float> audio) {
    constexpr int n = LuxTtsConstants::nFFT;
    constexpr int half = n / 2;
    constexpr int hop = LuxTtsConstants::hopLength;
    constexpr int mels = LuxTtsConstants::nMels;
    const std::size_t count = audio.size();
    if (count < 128) return {};
    // Reflect padding: the signal mirrored about its first and last samples;
    // indices clamp for signals shorter than half a window.
    std::vector<float> padded(count + n);
    for (int k = 0; k < half; ++k) {
        // The edge sample itself is not repeated: with a long enough signal, padded[0] is
        // audio[512] and padded[511] is audio[1]. With 200 samples, indices above 199 all read
        // audio[199].
        padded[k] = audio[std::min<std::size_t>(static_cast<std::size_t>(half - k), count - 1)];
    }
    std::copy(audio.begin(), audio.end(), padded.begin() + half);
    for (int j = 0; j < half; ++j) {
        // Mirrors from the last sample but one backwards. The type is signed because the index
        // drops below zero for short signals, where an unsigned value would wrap before the clamp
        // to 0.
        const auto source = static_cast<std::ptrdiff_t>(count) - 2 - j;
        padded[count + half + j] = audio[static_cast<std::size_t>(std::max<std::ptrdiff_t>(source, 0))];
    }
    const int frames = frameCount(count);
    const auto& window = hannWindow();
    const auto& filterbank = melFilterbank();
    std::vector<float> frame(n), real(kBins), imag(kBins), magnitude(kBins);
    std::vector<std::vector<float>> out;
    out.reserve(static_cast<std::size_t>(frames));
    for (int t = 0; t < frames; ++t) {
        const std::size_t offset = static_cast<std::size_t>(t) * hop;
        if (offset + n > padded.size()) {
            out.push_back(out.back());
            continue;
        }
        for (int i = 0; i < n; ++i) frame[i] = padded[offset + i] * window[i];
        fft_->forward(frame.data(), real.data(), imag.data());
        for (int k = 0; k < kBins; ++k) magnitude[k] = std::sqrt(real[k] * real[k] + imag[k] * imag[k]);
        std::vector<float> values(mels);
        for (int m = 0; m < mels; ++m) {
            const float* row = filterbank.data() + static_cast<std::size_t>(m) * kBins;
            float sum = 0.0f;
            for (int k = 0; k < kBins; ++k) sum += row[k] * magnitude[k];
            // The floor keeps the logarithm finite: a silent band gives ln(1e-7), about -16.12.
            values[m] = std::log(std::max(sum, LuxTtsConstants::logMelFloor));
        }
        out.push_back(std::move(values));
    }
    return out;
}

}  // namespace ossavin
