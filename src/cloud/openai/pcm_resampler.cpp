/*
 * push() writes the outputs whose neighbouring inputs are already known and finish() writes the
 * rest, both through emit(), which resumes at outputCount_. Only the last input sample and two
 * counters survive between chunks, so push() updates them after emit() has used the old values.
 */
#include "cloud/openai/pcm_resampler.h"

#include <algorithm>
#include <cmath>

namespace vantoril::cloud {

namespace {

// Truncation is toward zero: 0.5 gives 16383, and -1 or less gives -32767.
std::int16_t pcm16(float v) {
    // Not-a-number fails the comparison and saturates like any value >= 1.
    const float scaled = v < 1.0f ? std::max(v, -1.0f) * 32767.0f : 32767.0f;
    return static_cast<std::int16_t>(std::trunc(scaled));
}

}  // namespace

float PCMResampler::sampleAt(std::int64_t index, std::span<const float> chunk) const {
    // The lowest index still needed after a chunk is inputCount_ - 1, so one saved sample is
    // enough history.
    return index < inputCount_ ? last_ : chunk[static_cast<std::size_t>(index - inputCount_)];
}

void PCMResampler::emit(std::string& out, std::span<const float> chunk, std::int64_t available, bool atEnd) {
    const std::int64_t total = atEnd ? available * 3 / 2 : INT64_MAX;
    for (;; ++outputCount_) {
        const std::int64_t twice = 2 * outputCount_;
        const std::int64_t i0 = twice / 3;
        const std::int64_t remainder = twice % 3;
        // With two input samples, push() writes outputs 0 and 1; output 2 sits at 4/3 and needs
        // input 2, so it waits. finish() has a total of 2 * 3 / 2 = 3 and writes it, using input 1
        // for both neighbours.
        if (atEnd ? outputCount_ >= total : (i0 >= available || (remainder != 0 && i0 + 1 >= available))) break;
        const std::int64_t i1 = std::min(available - 1, i0 + 1);
        const float s0 = sampleAt(i0, chunk);
        const float s1 = sampleAt(i1, chunk);
        const float f = static_cast<float>(static_cast<double>(remainder) / 3.0);
        const auto value = static_cast<std::uint16_t>(pcm16(s0 + (s1 - s0) * f));
        out.push_back(static_cast<char>(value & 0xff));
        out.push_back(static_cast<char>(value >> 8));
    }
}

std::string PCMResampler::push(std::span<const float> samples) {
    std::string out;
    if (samples.empty()) return out;
    const auto available = inputCount_ + static_cast<std::int64_t>(samples.size());
    out.reserve(samples.size() * 3 + 4);
    emit(out, samples, available, false);
    inputCount_ = available;
    last_ = samples.back();
    return out;
}

std::string PCMResampler::finish() {
    std::string out;
    if (inputCount_ == 0) return out;
    emit(out, {}, inputCount_, true);
    return out;
}

std::string PCMResampler::resample16kTo24kPCM16(std::span<const float> samples) {
    PCMResampler resampler;
    std::string out = resampler.push(samples);
    out += resampler.finish();
    return out;
}

}  // namespace vantoril::cloud
