/*
 * Turns mono samples into a normalised log-mel spectrogram for the reference encoder. The
 * constructor checks the parameters and builds two tables, the padded window and the filterbank,
 * which compute() then only reads. compute() extends the audio by reflection, slides the window
 * over it, and takes each frame through FFT, power, filterbank and logarithm. The filterbank rows
 * and compute() must agree on the bin count nFFT / 2 + 1, since rows are found by plain offset.
 */
#include "ossavin/tts/styletts2/styletts2_mel_extractor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ossavin/shared/real_fft.h"

namespace ossavin {

namespace {

// The zeros on both sides centre the taper. With the defaults the offset is (2048 − 1200) / 2 =
// 424, so the taper starts at 424 and peaks with 1.0 at 424 + 600 = 1024.
std::vector<float> hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> window(static_cast<std::size_t>(nFFT), 0.0f);
    const int offset = (nFFT - winLength) / 2;
    const float twoPi = 6.283185f;
    for (int i = 0; i < winLength; ++i) {
        window[static_cast<std::size_t>(offset + i)] =
            0.5f * (1.0f - std::cos(static_cast<float>(i) * twoPi / static_cast<float>(winLength)));
    }
    return window;
}

// Needs nMels + 2 edges because neighbouring triangles share them: filter m rises from edge m to m
// + 1 and falls to m + 2. With the defaults a bin counts as 16000 / 2048 = 7.8125 Hz and filter 0
// runs from 0 through about 22.1 to 44.9 Hz, so bin 1 weighs about 7.8 / 22.1 = 0.35.
std::vector<float> htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin, float fMax) {
    const int nBins = nFFT / 2 + 1;
    const float binHz = sampleRate / static_cast<float>(nFFT);
    auto toMel = [](float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); };
    const float melMin = toMel(fMin);
    const float melMax = toMel(fMax);
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    for (int k = 0; k < nMels + 2; ++k) {
        const float p = melMin + (melMax - melMin) * (static_cast<float>(k) / static_cast<float>(nMels + 1));
        hz[static_cast<std::size_t>(k)] = (std::pow(10.0f, p / 2595.0f) - 1.0f) * 700.0f;
    }
    std::vector<float> bank(static_cast<std::size_t>(nMels) * static_cast<std::size_t>(nBins), 0.0f);
    for (int m = 0; m < nMels; ++m) {
        const float left = hz[m], centre = hz[m + 1], right = hz[m + 2];
        for (int j = 0; j < nBins; ++j) {
            const float f = static_cast<float>(j) * binHz;
            float w = 0.0f;
            if (f >= left && f <= right) {
                // The width tests avoid a division by zero when two edges coincide.
                if (f <= centre)
                    w = centre - left > 0 ? (f - left) / (centre - left) : 0.0f;
                else
                    w = right - centre > 0 ? (right - f) / (right - centre) : 0.0f;
            }
            bank[static_cast<std::size_t>(m) * nBins + j] = w > 0 ? w : 0.0f;
        }
    }
    return bank;
}

}  // namespace

StyleTTS2MelExtractor::StyleTTS2MelExtractor(StyleTTS2MelParameters parameters) : parameters_(parameters) {
    // Checked before the tables are built: a window longer than nFFT would give a negative offset
    // and writes outside the buffer.
    if (parameters_.nFFT <= 0 || parameters_.winLength <= 0 || parameters_.winLength > parameters_.nFFT ||
        parameters_.hopLength <= 0 || parameters_.nMels <= 0) {
        throw std::invalid_argument("StyleTTS2 mel parameters out of range");
    }
    nFreqBins_ = parameters_.nFFT / 2 + 1;
    window_ = hannWindowPadded(parameters_.winLength, parameters_.nFFT);
    const auto rate = static_cast<float>(parameters_.filterSampleRate);
    filterbank_ = htkMelFilterbank(parameters_.nMels, parameters_.nFFT, rate, 0.0f, rate * 0.5f);
}

// Mirrors without repeating the edge sample: a b c d with pad 2 becomes c b a b c d c b. Input too
// short to mirror repeats its far sample instead, so a b with pad 3 becomes b b b a b a a a.
std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> x, std::size_t pad) {
    if (pad == 0) return {x.begin(), x.end()};
    const std::size_t n = x.size();
    if (n == 0) return std::vector<float>(2 * pad, 0.0f);
    std::vector<float> out(n + 2 * pad);
    for (std::size_t i = 0; i < pad; ++i) out[i] = x[std::min(pad - i, n - 1)];
    std::copy(x.begin(), x.end(), out.begin() + static_cast<std::ptrdiff_t>(pad));
    for (std::size_t k = 0; k < pad; ++k) {
        // Signed, because n − 2 − k drops below zero for short input and would wrap around as an
        // unsigned value.
        const std::ptrdiff_t source = static_cast<std::ptrdiff_t>(n) - 2 - static_cast<std::ptrdiff_t>(k);
        out[pad + n + k] = x[static_cast<std::size_t>(std::max<std::ptrdiff_t>(source, 0))];
    }
    return out;
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    const auto nFFT = static_cast<std::size_t>(parameters_.nFFT);
    const auto hop = static_cast<std::size_t>(parameters_.hopLength);
    const std::vector<float> padded = reflectPad(audio, nFFT / 2);
    // Keeps the unsigned subtraction below from wrapping; it matters for empty audio with an odd
    // nFFT, where the padding is one sample short of a frame.
    if (padded.size() < nFFT) return {};
    // One second, 24000 samples, gives 24000 / 300 + 1 = 81 frames with the defaults.
    const std::size_t frames = (padded.size() - nFFT) / hop + 1;
    const auto bins = static_cast<std::size_t>(nFreqBins_);
    const auto mels = static_cast<std::size_t>(parameters_.nMels);

    Result result;
    result.frames = static_cast<int>(frames);
    result.mel.resize(mels * frames);
    RealFFT fft(nFFT);
    std::vector<float> frame(nFFT), re(bins), im(bins), power(bins);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* start = padded.data() + t * hop;
        for (std::size_t i = 0; i < nFFT; ++i) frame[i] = start[i] * window_[i];
        fft.forward(frame.data(), re.data(), im.data());
        for (std::size_t k = 0; k < bins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
        for (std::size_t m = 0; m < mels; ++m) {
            const float* weights = filterbank_.data() + m * bins;
            float energy = 0.0f;
            for (std::size_t k = 0; k < bins; ++k) energy += weights[k] * power[k];
            // logEpsilon keeps the logarithm finite in silence: ln(0.00001) is about −11.51, which
            // the default mean and std turn into about −1.88.
            result.mel[m * frames + t] =
                (std::log(parameters_.logEpsilon + energy) - parameters_.mean) / parameters_.std;
        }
    }
    return result;
}

}  // namespace ossavin
