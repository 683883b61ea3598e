#pragma once
// Log-mel features of 16 kHz mono audio, fixed down to its constants because
// models were trained on exactly this front end: pre-emphasis with a carried
// previous sample, centre padding with zeros, a Hann window centred in the
// transform frame, an unnormalised DFT, the power spectrum, a Slaney-scale
// mel filterbank with Slaney area normalisation, and a natural logarithm with
// an additive or clamping floor.
//
// Not thread-safe: the flat operations use the instance's scratch buffers.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ossavin {

class RealFFT;

class AudioMelSpectrogram {
public:
    enum class PaddingMode {
        center,     // nFFT/2 zeros on each side before framing
        prePadded,  // the caller supplied the context; no padding
    };
    enum class LogFloorMode {
        additive,  // log(x + logFloor)
        clamped,   // log(max(x, logFloor))
    };

    static constexpr float defaultPreemph = 0.97f;

    struct Options {
        int sampleRate = 16000;
        int nMels = 128;
        int nFFT = 512;
        int hopLength = 160;
        int winLength = 400;
        float preemph = defaultPreemph;
        int padTo = 1;
        float logFloor = 5.9604645e-08f;  // 2^-24
        LogFloorMode logFloorMode = LogFloorMode::additive;
        bool windowPeriodic = false;
    };

    // One batch of nMels rows of per-frame values (shape 1 × nMels × frames).
    struct Result {
        std::vector<std::vector<std::vector<float>>> mel;
        int melLength = 0;
    };
    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;  // frames computed
        int numFrames = 0;  // frames in the output (a multiple of padTo)
    };

    AudioMelSpectrogram();
    explicit AudioMelSpectrogram(const Options& options);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    // No pre-emphasis, no padding, window at the start of each frame.
    Result compute(std::span<const float> audio) const;
    // Band-major: value of band b, frame i at b × numFrames + i.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0.0f);
    // Frame-major: value of frame i, band b at i × nMels + b.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0.0f,
                                     PaddingMode paddingMode = PaddingMode::center,
                                     std::optional<int> expectedFrameCount = std::nullopt);

    int sampleRate() const noexcept { return sampleRate_; }
    int nFFT() const noexcept { return nFFT_; }
    int hopLength() const noexcept { return hopLength_; }
    int winLength() const noexcept { return winLength_; }
    int nMels() const noexcept { return nMels_; }
    int padTo() const noexcept { return padTo_; }
    float preemph() const noexcept { return preemph_; }
    float fMax() const noexcept { return fMax_; }
    const std::vector<std::vector<float>>& getFilterbank() const noexcept { return melFilterbank_; }
    const std::vector<float>& getHannWindow() const noexcept { return hannWindow_; }

    static std::vector<float> createHannWindow(int length, bool periodic);
    static float hzToMel(float hz);
    static float melToHz(float mel);
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);

private:
    float logOf(float x) const noexcept;
    // Power spectrum of `frame_` into powerSpec_; zeros when no transform exists.
    void computePowerSpectrumInPlace();
    std::vector<float> computePowerSpectrum(const std::vector<float>& frame, RealFFT* fft) const;
    // Band energies of powerSpec_ into melScratch_ (log applied).
    void applyMelFilterbankLog(const float* power, float* out) const;
    void computeFrames(const std::vector<float>& padded, int frames, int numFrames, bool bandMajor, float* out);

    int sampleRate_;
    int nFFT_;
    int hopLength_;
    int winLength_;
    float fMin_ = 0.0f;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    float padValue_ = 0.0f;
    int nMels_;
    int padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    // Non-zero span of each band's row: weights from bandStart_[m] for
    // bandLength_[m] bins (the rest of the row is exactly 0).
    std::vector<int> bandStart_;
    std::vector<int> bandLength_;
    std::unique_ptr<RealFFT> fft_;
    std::vector<float> realOut_, imagOut_;
    std::vector<float> powerSpec_;
    std::vector<float> frame_;
    std::vector<float> melScratch_;
};

}  // namespace ossavin
