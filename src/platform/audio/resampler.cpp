/*
 * Wraps a single-channel soxr stream whose output is appended to the caller's vector. The
 * constructor fixes the rates and filter, process() feeds blocks through the shared soxr state,
 * and finish() drains it once and closes the stream. resample() runs that whole sequence on a
 * temporary object.
 */
#include "platform/audio/resampler.h"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace platform {

struct Resampler::State {
    soxr_t soxr = nullptr;
    // Also frees the handle when the Resampler constructor throws after soxr_create, because
    // state_ is already built by then.
    ~State() {
        if (soxr) soxr_delete(soxr);
    }
};

Resampler::Resampler(double inputRate, double outputRate, ResamplerQuality quality)
    : state_(std::make_unique<State>()), inputRate_(inputRate), outputRate_(outputRate) {
    // The negated comparisons also reject NaN, which compares false with everything; infinity
    // needs the isfinite checks.
    if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) || !std::isfinite(outputRate)) {
        throw std::invalid_argument("sample rates must be positive and finite");
    }
    soxr_quality_spec_t spec =
        soxr_quality_spec(quality == ResamplerQuality::high ? SOXR_HQ : SOXR_VHQ, SOXR_LINEAR_PHASE);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    state_->soxr = soxr_create(inputRate, outputRate, 1, &error, &io, &spec, &runtime);
    if (error || !state_->soxr) {
        throw std::runtime_error(std::string("cannot create resampler: ") + (error ? error : "unknown error"));
    }
}

// Defaulted here because unique_ptr needs the complete State type to delete it.
Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

void Resampler::process(std::span<const float> input, std::vector<float>& output) {
    if (finished_) return;
    const double ratio = outputRate_ / inputRate_;
    const float* in = input.data();
    std::size_t remaining = input.size();
    while (remaining > 0) {
        // Room for the expected output plus a margin: 1000 samples from 48000 to 16000 Hz give 334
        // + 256 = 590. Input that does not fit is offered again on the next pass.
        const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(remaining) * ratio)) + 256;
        const std::size_t start = output.size();
        output.resize(start + room);
        std::size_t used = 0;
        std::size_t produced = 0;
        soxr_error_t error = soxr_process(state_->soxr, in, remaining, &used, output.data() + start, room, &produced);
        // Trims the unused room before the error check, so the vector never keeps unwritten
        // padding, even on a throw.
        output.resize(start + produced);
        if (error) throw std::runtime_error(std::string("resampling failed: ") + error);
        in += used;
        remaining -= used;
        // Without progress on either side the loop would never end.
        if (used == 0 && produced == 0) break;
    }
}

void Resampler::finish(std::vector<float>& output) {
    if (finished_) return;
    // Set before draining, so a failed flush cannot be restarted.
    finished_ = true;
    for (;;) {
        const std::size_t room = 4096;
        const std::size_t start = output.size();
        output.resize(start + room);
        std::size_t produced = 0;
        // Null input tells soxr that the signal has ended; repeated calls then hand out the tail
        // until one produces nothing.
        soxr_error_t error = soxr_process(state_->soxr, nullptr, 0, nullptr, output.data() + start, room, &produced);
        output.resize(start + produced);
        if (error) throw std::runtime_error(std::string("resampling failed: ") + error);
        if (produced == 0) break;
    }
}

std::vector<float> Resampler::resample(std::span<const float> input, double inputRate, double outputRate,
                                       ResamplerQuality quality) {
    Resampler resampler(inputRate, outputRate, quality);
    std::vector<float> output;
    output.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(input.size()) * outputRate / inputRate)) +
                   16);
    resampler.process(input, output);
    resampler.finish(output);
    return output;
}

}  // namespace platform
