#pragma once
// Band-limited sample-rate conversion of one channel of float audio (libsoxr).
// Streaming: feed blocks with process(), then finish() to flush what the
// filter still holds. The filter delay is compensated, so output sample k
// lines up with input time k / outputRate.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace platform {

enum class ResamplerQuality {
    // 20-bit precision, linear phase: the same filter as sox's default
    // "rate" effect.
    high,
    // 28-bit precision, linear phase: for mastering-grade conversion.
    veryHigh,
};

class Resampler {
public:
    // Throws std::invalid_argument for rates that are not positive and
    // finite, std::runtime_error when the resampler cannot be made.
    Resampler(double inputRate, double outputRate, ResamplerQuality quality = ResamplerQuality::high);
    ~Resampler();
    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;

    double inputRate() const noexcept { return inputRate_; }
    double outputRate() const noexcept { return outputRate_; }

    // Consumes all of `input` and appends whatever output is ready.
    void process(std::span<const float> input, std::vector<float>& output);
    // Ends the stream and appends the remaining output. Later calls to
    // process() or finish() append nothing.
    void finish(std::vector<float>& output);

    // The whole conversion of one signal.
    static std::vector<float> resample(std::span<const float> input, double inputRate, double outputRate,
                                       ResamplerQuality quality = ResamplerQuality::high);

private:
    struct State;
    std::unique_ptr<State> state_;
    double inputRate_;
    double outputRate_;
    bool finished_ = false;
};

}  // namespace platform
