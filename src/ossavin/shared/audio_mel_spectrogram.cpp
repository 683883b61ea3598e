/*
 * Turns audio samples into log-mel features: each frame is windowed, transformed, squared into a
 * power spectrum, weighted by triangular bands and passed through a floored logarithm. The
 * constructor prepares the window, the filterbank and the scratch buffers, and the compute calls
 * then reuse them. compute() works on local buffers and leaves the instance untouched.
 * computeFlat() and computeFlatTransposed() build a pre-emphasised, optionally padded copy of the
 * signal and share computeFrames(), which overwrites the instance's scratch for each frame.
 */
#include "ossavin/shared/audio_mel_spectrogram.h"

#include <algorithm>
#include <cmath>

#include "ossavin/shared/real_fft.h"

namespace ossavin {
namespace {

// Slaney mel scale constants, in 32-bit float.
constexpr float kFSp = 66.666664f;  // 200 / 3
// The scale is linear below 1000 Hz and logarithmic from there on. Both pieces give about 15 mel
// at the joint, so hzToMel and melToHz stay inverse to each other only while they share these
// constants.
constexpr float kMinLogHz = 1000.0f;
constexpr float kMinLogMel = 15.000001f;  // 1000 / 66.666664
constexpr float kLogStep = 0.068751775f;  // ln(6.4) / 27
constexpr float kTwoPiApprox = 6.283185f;

}  // namespace

AudioMelSpectrogram::AudioMelSpectrogram() : AudioMelSpectrogram(Options{}) {}

AudioMelSpectrogram::AudioMelSpectrogram(const Options& options)
    : sampleRate_(options.sampleRate),
      nFFT_(options.nFFT),
      hopLength_(options.hopLength),
      winLength_(options.winLength),
      fMax_(static_cast<float>(options.sampleRate) / 2.0f),
      preemph_(options.preemph),
      logFloor_(options.logFloor),
      logFloorMode_(options.logFloorMode),
      nMels_(options.nMels),
      padTo_(std::max(options.padTo, 1)),
      windowPeriodic_(options.windowPeriodic) {
    hannWindow_ = createHannWindow(winLength_, windowPeriodic_);
    melFilterbank_ = createMelFilterbank(nFFT_, nMels_, sampleRate_, fMin_, fMax_);
    const int bins = nFFT_ / 2 + 1;
    // The rows are also stored back to back, so that band m starts at m × bins and the inner loop
    // of applyMelFilterbankLog walks contiguous memory.
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels_) * bins);
    bandStart_.assign(nMels_, 0);
    bandLength_.assign(nMels_, 0);
    for (int m = 0; m < nMels_; ++m) {
        const auto& row = melFilterbank_[m];
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
        // Finds the first and last non-zero weight of the row. A band so narrow that no bin falls
        // inside it keeps length 0; its sum is then 0 and its output is the logarithm of the
        // floor.
        int first = -1;
        int last = -1;
        for (int k = 0; k < bins; ++k) {
            if (row[k] != 0.0f) {
                if (first < 0) first = k;
                last = k;
            }
        }
        if (first >= 0) {
            bandStart_[m] = first;
            bandLength_[m] = last - first + 1;
        }
    }
    if (nFFT_ >= 1) fft_ = std::make_unique<RealFFT>(static_cast<std::size_t>(nFFT_));
    realOut_.assign(bins, 0.0f);
    imagOut_.assign(bins, 0.0f);
    powerSpec_.assign(bins, 0.0f);
    frame_.assign(std::max(nFFT_, 0), 0.0f);
    melScratch_.assign(nMels_, 0.0f);
}

// Defaulted here rather than in the header, because destroying the unique_ptr needs the complete
// RealFFT type, which the header only declares.
AudioMelSpectrogram::~AudioMelSpectrogram() = default;

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    if (length <= 0) return {};
    // The symmetric form divides by length − 1, so the last sample returns to about 0; the
    // periodic form divides by length and stops one step short of that. For 400 samples the
    // divisors are 399 and 400.
    const float d = static_cast<float>(periodic ? length : length - 1);
    std::vector<float> window(length);
    for (int n = 0; n < length; ++n) {
        const float angle = (static_cast<float>(n) * kTwoPiApprox) / d;
        window[n] = 0.5f * (1.0f - std::cos(angle));
    }
    return window;
}

// 500 Hz lies on the linear part and gives 7.5 mel. 6400 Hz gives 15 + ln(6.4) / kLogStep, which
// is about 42.
float AudioMelSpectrogram::hzToMel(float hz) {
    if (hz < kMinLogHz) return hz / kFSp;
    return kMinLogMel + std::log(hz / kMinLogHz) / kLogStep;
}

float AudioMelSpectrogram::melToHz(float mel) {
    if (mel >= kMinLogMel) return kMinLogHz * std::exp((mel - kMinLogMel) * kLogStep);
    return mel * kFSp;
}

// Builds nMels triangles over the nFFT / 2 + 1 bins, one row for each band. Neighbours overlap:
// the centre of one band is the lower edge of the next, so nMels bands need nMels + 2 edge
// frequencies.
std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
    const int bins = nFFT / 2 + 1;
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    std::vector<float> hz(static_cast<std::size_t>(std::max(nMels + 2, 0)));
    for (int i = 0; i < nMels + 2; ++i) {
        // The edges are evenly spaced in mel, not in Hz, so bands above 1000 Hz grow wider with
        // frequency.
        hz[i] = melToHz(melMin + ((melMax - melMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1));
    }
    std::vector<float> binHz(bins);
    for (int k = 0; k < bins; ++k) {
        // Centre frequency of bin k: at 16000 Hz with nFFT 512 the bins are 31.25 Hz apart, and
        // bin 32 lies at 1000 Hz.
        binHz[k] = (static_cast<float>(k) * static_cast<float>(sampleRate)) / static_cast<float>(nFFT);
    }
    std::vector<std::vector<float>> bank(std::max(nMels, 0), std::vector<float>(bins, 0.0f));
    for (int m = 0; m < nMels; ++m) {
        const float lower = hz[m];
        const float centre = hz[m + 1];
        const float upper = hz[m + 2];
        // A triangle of this height over its base has area 1, so wide bands do not gain weight
        // merely from covering more bins.
        const float scale = 2.0f / (upper - lower);
        for (int k = 0; k < bins; ++k) {
            const float f = binHz[k];
            if (lower <= f && f < centre) {
                bank[m][k] = (scale * (f - lower)) / (centre - lower);
            } else if (centre <= f && f <= upper) {
                bank[m][k] = (scale * (upper - f)) / (upper - centre);
            }
        }
    }
    return bank;
}

// Keeps silence finite: with the default floor of 2^-24, an energy of 0 gives about −16.64 in
// either mode. The modes differ above the floor, where the additive one still shifts the value
// slightly and the clamped one leaves it alone.
float AudioMelSpectrogram::logOf(float x) const noexcept {
    if (logFloorMode_ == LogFloorMode::additive) return std::log(x + logFloor_);
    return std::log(x <= logFloor_ ? logFloor_ : x);
}

void AudioMelSpectrogram::computePowerSpectrumInPlace() {
    if (!fft_) return;
    fft_->forward(frame_.data(), realOut_.data(), imagOut_.data());
    const std::size_t bins = powerSpec_.size();
    for (std::size_t k = 0; k < bins; ++k) powerSpec_[k] = realOut_[k] * realOut_[k] + imagOut_[k] * imagOut_[k];
}

// Same calculation as computePowerSpectrumInPlace, but with the caller's transform and fresh
// vectors, which lets compute() stay const.
std::vector<float> AudioMelSpectrogram::computePowerSpectrum(const std::vector<float>& frame, RealFFT* fft) const {
    const std::size_t bins = static_cast<std::size_t>(nFFT_ / 2 + 1);
    std::vector<float> power(bins, 0.0f);
    if (!fft) return power;
    std::vector<float> re(bins), im(bins);
    fft->forward(frame.data(), re.data(), im.data());
    for (std::size_t k = 0; k < bins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    return power;
}

void AudioMelSpectrogram::applyMelFilterbankLog(const float* power, float* out) const {
    const int bins = nFFT_ / 2 + 1;
    for (int m = 0; m < nMels_; ++m) {
        // Weights and spectrum are both advanced to the band's first non-zero bin, so the two
        // pointers must use the same bandStart_ value.
        const float* weights = melFilterbankFlat_.data() + static_cast<std::size_t>(m) * bins + bandStart_[m];
        const float* p = power + bandStart_[m];
        float sum = 0.0f;
        for (int k = 0; k < bandLength_[m]; ++k) sum += weights[k] * p[k];
        out[m] = logOf(sum);
    }
}

AudioMelSpectrogram::Result AudioMelSpectrogram::compute(std::span<const float> audio) const {
    Result result;
    const long long count = static_cast<long long>(audio.size());
    // 16000 samples with window 400 and hop 160 give 15600 / 160 + 1 = 98 frames. The division
    // truncates towards zero, so 300 samples still give −100 / 160 + 1 = 1 frame.
    const long long frames = (count - winLength_) / hopLength_ + 1;
    if (frames <= 0) {
        result.mel.clear();
        result.melLength = 0;
        return result;
    }
    std::vector<std::vector<float>> rows(nMels_, std::vector<float>(static_cast<std::size_t>(frames)));
    std::vector<float> frame(static_cast<std::size_t>(std::max(nFFT_, 0)));
    std::vector<float> bands(nMels_);
    // A transform of its own: the instance's one holds scratch space.
    std::unique_ptr<RealFFT> fft = nFFT_ >= 1 ? std::make_unique<RealFFT>(static_cast<std::size_t>(nFFT_)) : nullptr;
    for (long long i = 0; i < frames; ++i) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        const long long start = i * hopLength_;
        // The check against count covers input shorter than the window; the rest of the frame
        // keeps the zeros from the fill.
        for (int j = 0; j < winLength_ && start + j < count; ++j) frame[j] = audio[start + j] * hannWindow_[j];
        const std::vector<float> power = computePowerSpectrum(frame, fft.get());
        applyMelFilterbankLog(power.data(), bands.data());
        for (int m = 0; m < nMels_; ++m) rows[m][i] = bands[m];
    }
    result.mel.push_back(std::move(rows));
    result.melLength = static_cast<int>(frames);
    return result;
}

// Computes `frames` columns or rows into `out`, which must hold nMels × numFrames values. Entries
// for frames from `frames` up to numFrames are not written and keep the caller's contents.
void AudioMelSpectrogram::computeFrames(const std::vector<float>& padded, int frames, int numFrames, bool bandMajor,
                                        float* out) {
    const long long paddedLength = static_cast<long long>(padded.size());
    // Centres the window in the transform frame: (512 − 400) / 2 = 56 samples stay zero on each
    // side. The same offset is added to the read position, so sample and frame positions stay
    // aligned.
    const int offset = (nFFT_ - winLength_) / 2;
    for (int i = 0; i < frames; ++i) {
        std::fill(frame_.begin(), frame_.end(), 0.0f);
        const long long start = static_cast<long long>(i) * hopLength_ + offset;
        // Goes to 0 or below when a frame starts past the end of the signal. Nothing is copied
        // then, and the frame is computed from zeros.
        const long long n = std::min<long long>(paddedLength - start, winLength_);
        for (long long j = 0; j < n; ++j) frame_[offset + j] = padded[start + j] * hannWindow_[j];
        computePowerSpectrumInPlace();
        applyMelFilterbankLog(powerSpec_.data(), melScratch_.data());
        if (bandMajor) {
            for (int m = 0; m < nMels_; ++m) out[static_cast<std::size_t>(m) * numFrames + i] = melScratch_[m];
        } else {
            std::copy(melScratch_.begin(), melScratch_.end(), out + static_cast<std::size_t>(i) * nMels_);
        }
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    const long long count = static_cast<long long>(audio.size());
    const long long pad = nFFT_ / 2;
    const long long paddedLength = count + 2 * pad;
    // 16000 samples become 16512 after padding, which gives 16112 / 160 + 1 = 101 frames.
    const long long frames = (paddedLength - winLength_) / hopLength_ + 1;
    // Without frames the result is still one column of zeros, with melLength 0 and numFrames 1.
    if (frames <= 0 || count == 0) return FlatResult{std::vector<float>(nMels_, 0.0f), 0, 1};
    // Rounds up to a multiple of padTo_: 101 frames with padTo 16 become (100 / 16 + 1) × 16 =
    // 112. The 11 extra columns hold plain 0, not the logarithm of the floor.
    const long long numFrames = ((frames - 1) / padTo_ + 1) * padTo_;
    std::vector<float> padded(static_cast<std::size_t>(paddedLength), 0.0f);
    // The first sample has no predecessor in this span, so the caller passes the last raw sample
    // of the previous one; this keeps the filter continuous across calls.
    padded[pad] = audio[0] - lastAudioSample * preemph_;
    for (long long t = 1; t < count; ++t) padded[pad + t] = audio[t] - preemph_ * audio[t - 1];
    FlatResult result{std::vector<float>(static_cast<std::size_t>(nMels_ * numFrames), 0.0f), static_cast<int>(frames),
                      static_cast<int>(numFrames)};
    computeFrames(padded, static_cast<int>(frames), static_cast<int>(numFrames), true, result.mel.data());
    return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    const long long count = static_cast<long long>(audio.size());
    long long natural = 0;
    if (paddingMode == PaddingMode::center) {
        natural = (count + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
    } else {
        natural = std::max<long long>((count - nFFT_) / hopLength_ + 1, 0);
    }
    // A given count replaces the natural one. If it is larger, the frames past the end of the
    // signal are computed from zeros.
    const long long frames = expectedFrameCount ? *expectedFrameCount : natural;
    if (frames <= 0 || count == 0) return FlatResult{std::vector<float>(nMels_, 0.0f), 0, 1};
    const long long numFrames = ((frames + padTo_ - 1) / padTo_) * padTo_;
    const long long pad = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
    const long long paddedLength = count + 2 * pad;
    std::vector<float> padded(static_cast<std::size_t>(paddedLength), 0.0f);
    if (preemph_ != 0.0f) {
        padded[pad] = audio[0] - lastAudioSample * preemph_;
        for (long long t = 1; t < count; ++t) padded[pad + t] = audio[t] - preemph_ * audio[t - 1];
    } else {
        // With a zero coefficient the filter would change nothing, so the samples are copied and
        // lastAudioSample is not used.
        std::copy(audio.begin(), audio.end(), padded.begin() + pad);
    }
    FlatResult result{std::vector<float>(static_cast<std::size_t>(nMels_ * numFrames), 0.0f), static_cast<int>(frames),
                      static_cast<int>(numFrames)};
    computeFrames(padded, static_cast<int>(frames), static_cast<int>(numFrames), false, result.mel.data());
    return result;
}

}  // namespace ossavin
