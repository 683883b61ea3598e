/*
 * Turns audio samples into normalised log-mel bands. The constructor checks the settings and
 * derives what depends on them alone: the FFT length, the centred window, the filter bank and each
 * band's span of non-zero bins. compute() only reads these; it pre-emphasises and pads the signal,
 * takes each frame through window, FFT, power, bands and logarithm, then normalises each band over
 * the valid frames. padOrTruncate() can afterwards fit the rows to a fixed frame count.
 */
#include "ossavin/asr/cohere/cohere_mel_spectrogram.h"

#include <cmath>
#include <numbers>

#include "ossavin/shared/real_fft.h"

namespace ossavin {

namespace {

constexpr float kMelBreak = 15.0f;
constexpr float kLinearHzPerMel = 66.666664f;  // 200/3
constexpr float kLogStep = 0.068751775f;       // ln 6.4 / 27

// Linear below 1000 Hz and logarithmic from there on. Both branches give 15 at 1000 Hz, so the
// scale has no jump; 6400 Hz lies 27 steps higher, at 42.
float hzToMel(float hz) { return hz < 1000.0f ? hz / kLinearHzPerMel : kMelBreak + std::log(hz / 1000.0f) / kLogStep; }

// Inverse of hzToMel() with the same break point: 42 mel returns to about 6400 Hz. A change to one
// function needs the matching change in the other.
float melToHz(float mel) {
    return mel < kMelBreak ? mel * kLinearHzPerMel : 1000.0f * std::exp((mel - kMelBreak) * kLogStep);
}

void require(bool condition, const std::string& message) {
    if (!condition) throw CohereMelConfigurationError(message);
}

// Must run before anything is derived: hopLength and winLength - 1 are later used as divisors, and
// the window and band limits bound the size of the tables.
void validate(const CohereMelSpectrogram::Config& c) {
    require(c.sampleRate > 0, "sampleRate must be positive");
    require(c.hopLength > 0, "hopLength must be at least 1 sample");
    require(c.winLength >= 2 && c.winLength <= CohereMelSpectrogram::maximumWinLength,
            "winLength must be 2 to " + std::to_string(CohereMelSpectrogram::maximumWinLength) + " samples");
    require(c.nMels > 0 && c.nMels <= CohereMelSpectrogram::maximumMels,
            "nMels must be 1 to " + std::to_string(CohereMelSpectrogram::maximumMels));
    require(std::isfinite(c.fMin) && std::isfinite(c.fMax) && c.fMin >= 0.0f && c.fMax > c.fMin,
            "fMin and fMax must be finite with 0 <= fMin < fMax");
    require(std::isfinite(c.preemph) && std::isfinite(c.magPower) && c.magPower > 0.0f,
            "preemph and magPower must be finite, magPower positive");
    require(std::isfinite(c.logZeroGuard) && c.logZeroGuard >= 0.0f && std::isfinite(c.cmvnEpsilon) &&
                c.cmvnEpsilon >= 0.0f,
            "logZeroGuard and cmvnEpsilon must be finite and not negative");
}

// Smallest power of two that holds the window: 400 gives 512, and 512 stays 512. The result is
// even, which the half-length padding in compute() relies on.
int fftLength(int winLength) {
    int n = 2;
    while (n < winLength) n *= 2;
    return n;
}

}  // namespace

CohereMelConfigurationError::CohereMelConfigurationError(const std::string& message)
    : base::Error("CohereMelSpectrogram", "invalidConfiguration", 1, "Invalid mel configuration: " + message) {}

CohereMelSpectrogram::Config CohereMelSpectrogram::Config::standard() {
    return {16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.9604645e-08f, 1e-5f};
}

CohereMelSpectrogram::CohereMelSpectrogram(const Config& config) : config_(config) {
    validate(config_);
    nFFT_ = fftLength(config_.winLength);
    // Framing reads nFFT samples per frame: the window must fit inside.
    require(nFFT_ >= config_.winLength, "the FFT is shorter than the window");

    const int N = config_.winLength;
    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    // Centres the window in the FFT frame. With 400 samples in 512 it starts at 56, leaving 56
    // zeros on each side.
    const int start = (nFFT_ - N) / 2;
    const float twoPi = 2.0f * std::numbers::pi_v<float>;
    // Dividing by N - 1 makes the window symmetric, falling to zero at both its first and last
    // sample.
    for (int n = 0; n < N; ++n)
        paddedWindow_[static_cast<std::size_t>(start + n)] =
            0.5f * (1.0f - std::cos(twoPi * static_cast<float>(n) / static_cast<float>(N - 1)));

    melFilter_ = slaneyMelFilter(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
    // Trims the zeros at both ends of each row so that compute() sums only the bins that matter. A
    // row with no weight ends with first equal to last, an empty span whose sum is 0.
    for (const auto& row : melFilter_) {
        int first = 0, last = static_cast<int>(row.size());
        while (first < last && row[static_cast<std::size_t>(first)] == 0.0f) ++first;
        while (last > first && row[static_cast<std::size_t>(last - 1)] == 0.0f) --last;
        filterSpans_.emplace_back(first, last);
    }
}

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin,
                                                                      float fMax) {
    // A real FFT has nFFT / 2 + 1 distinct bins: 257 for 512, spaced 31.25 Hz apart at 16 kHz.
    const int bins = nFFT / 2 + 1;
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k)
        binHz[static_cast<std::size_t>(k)] =
            static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    const float melLow = hzToMel(fMin);
    const float melHigh = hzToMel(fMax);
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    // nMels + 2 edges, evenly spaced in mel. Band j rises from edge j to j + 1 and falls to j + 2,
    // so neighbouring bands overlap.
    for (int j = 0; j < nMels + 2; ++j)
        hz[static_cast<std::size_t>(j)] =
            melToHz(melLow + static_cast<float>(j) * (melHigh - melLow) / static_cast<float>(nMels + 1));

    std::vector<std::vector<float>> filter(static_cast<std::size_t>(nMels),
                                           std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (int j = 0; j < nMels; ++j) {
        const float l = hz[static_cast<std::size_t>(j)];
        const float c = hz[static_cast<std::size_t>(j + 1)];
        const float u = hz[static_cast<std::size_t>(j + 2)];
        // Scales the triangle to unit area over its width in Hz, so wide high bands do not
        // outweigh narrow low ones: a 200 Hz width gives 0.01. The fixed value replaces the
        // division when the width is almost zero.
        const float area = u - l <= 1e-10f ? 2e10f : 2.0f / (u - l);
        auto& row = filter[static_cast<std::size_t>(j)];
        for (int k = 0; k < bins; ++k) {
            const float f = binHz[static_cast<std::size_t>(k)];
            if (f < l || f > u) continue;
            const float weight = f <= c ? (f - l) / std::max(c - l, 1e-10f) : (u - f) / std::max(u - c, 1e-10f);
            row[static_cast<std::size_t>(k)] = weight * area;
        }
    }
    return filter;
}

int CohereMelSpectrogram::validFrameCount(std::int64_t samples) const noexcept {
    return static_cast<int>(std::max<std::int64_t>(samples, 0) / config_.hopLength);
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(const std::vector<float>& audio) const {
    const std::size_t N = audio.size();
    const std::size_t half = static_cast<std::size_t>(nFFT_ / 2);
    const std::size_t hop = static_cast<std::size_t>(config_.hopLength);
    const std::size_t bins = half + 1;

    // Pre-emphasis straight into the zero-padded signal.
    std::vector<float> padded(N + 2 * half, 0.0f);
    // Reads the earlier sample from the untouched input, so each difference uses original values.
    // The first sample has no predecessor and is copied as it is.
    for (std::size_t i = 0; i < N; ++i)
        padded[half + i] =
            config_.preemph != 0.0f && N >= 2 && i > 0 ? audio[i] - config_.preemph * audio[i - 1] : audio[i];
    // Half an FFT of zeros on each side centres frame t on sample t * hop. The subtraction leaves
    // N, so 16000 samples at hop 160 give 101 frames, and empty audio still gives one.
    const std::size_t frames = (padded.size() - static_cast<std::size_t>(nFFT_)) / hop + 1;

    Output out;
    out.mel.assign(static_cast<std::size_t>(config_.nMels), std::vector<float>(frames, 0.0f));
    RealFFT fft(static_cast<std::size_t>(nFFT_));
    std::vector<float> frame(static_cast<std::size_t>(nFFT_)), re(bins), im(bins), power(bins);
    // An exponent of 2 uses the energy directly and saves a square root and a power call per bin;
    // other exponents apply to the magnitude.
    const bool squared = config_.magPower == 2.0f;
    for (std::size_t t = 0; t < frames; ++t) {
        const float* source = padded.data() + t * hop;
        for (std::size_t n = 0; n < frame.size(); ++n) frame[n] = source[n] * paddedWindow_[n];
        fft.forward(frame.data(), re.data(), im.data());
        for (std::size_t k = 0; k < bins; ++k) {
            const float energy = re[k] * re[k] + im[k] * im[k];
            power[k] = squared ? energy : std::pow(std::sqrt(energy), config_.magPower);
        }
        for (std::size_t m = 0; m < melFilter_.size(); ++m) {
            float sum = 0.0f;
            const auto& row = melFilter_[m];
            for (int k = filterSpans_[m].first; k < filterSpans_[m].second; ++k)
                sum += row[static_cast<std::size_t>(k)] * power[static_cast<std::size_t>(k)];
            // The guard keeps a silent band finite: with the standard settings it becomes about
            // -16.6 instead of minus infinity.
            out.mel[m][t] = std::log(config_.logZeroGuard + sum);
        }
    }

    // One less than the frame count, since the last frame is not counted as valid: 16000 samples
    // give 100 valid frames out of 101.
    const std::size_t valid = std::min(frames, N / hop);
    out.validFrames = static_cast<int>(valid);
    for (auto& band : out.mel) {
        // The deviation divides by valid - 1, so it needs two frames. A single valid frame keeps
        // its plain log values.
        if (valid > 1) {
            double mean = 0.0;
            for (std::size_t t = 0; t < valid; ++t) mean += band[t];
            mean /= static_cast<double>(valid);
            double squares = 0.0;
            for (std::size_t t = 0; t < valid; ++t) squares += (band[t] - mean) * (band[t] - mean);
            double sigma = std::sqrt(squares / static_cast<double>(valid - 1));
            // A sigma that is not finite counts as 0, leaving the epsilon alone as divisor. The
            // epsilon also keeps a constant band from dividing by zero, so with the standard
            // settings that band becomes 0.
            if (!std::isfinite(sigma)) sigma = 0.0;
            for (std::size_t t = 0; t < valid; ++t)
                band[t] = static_cast<float>((band[t] - mean) / (sigma + config_.cmvnEpsilon));
        }
        // Clears frames past the valid ones, which took no part in the mean and still hold raw log
        // values.
        for (std::size_t t = valid; t < frames; ++t) band[t] = 0.0f;
    }
    return out;
}

std::pair<std::vector<std::vector<float>>, int> CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                                    int validFrames, int fixedFrames) {
    if (mel.empty()) return {std::move(mel), 0};
    const int n = std::max(fixedFrames, 0);
    // The length never exceeds the frames kept: 100 valid frames cut to 80 report 80, while
    // padding to 200 still reports 100.
    const int length = std::min(n, validFrames);
    const auto first = static_cast<int>(mel.front().size());
    if (n < first) {
        // The size check keeps resize() from lengthening a row that is already shorter than n.
        for (auto& row : mel)
            if (static_cast<int>(row.size()) > n) row.resize(static_cast<std::size_t>(n));
    } else if (n > first) {
        // Each row gets the same number of zeros, so rows end up equal only if they came in equal,
        // as those from compute() do.
        for (auto& row : mel) row.insert(row.end(), static_cast<std::size_t>(n - first), 0.0f);
    }
    return {std::move(mel), length};
}

}  // namespace ossavin
