/*
 * Derives sizes, validity and printable text from an audio format's fields, without storing
 * anything.
 */
#include "platform/audio/audio_format.h"

#include <cmath>
#include <cstdio>

namespace platform {

std::size_t bytesPerSample(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::float32: return 4;
        case SampleFormat::float64: return 8;
        case SampleFormat::int16: return 2;
        case SampleFormat::int32: return 4;
    }
    return 4;
}

std::string toString(SampleFormat format) {
    switch (format) {
        case SampleFormat::float32: return "float32";
        case SampleFormat::float64: return "float64";
        case SampleFormat::int16: return "int16";
        case SampleFormat::int32: return "int32";
    }
    return "unknown";
}

// The isfinite test is needed because infinity also passes the comparison with 0.
bool AudioFormat::isValid() const noexcept { return std::isfinite(sampleRate) && sampleRate > 0 && channelCount > 0; }

// Deinterleaved channels lie in separate buffers, so a frame takes one sample in each: stereo
// int16 gives 2 * 2 = 4 bytes interleaved, but 2 deinterleaved.
std::size_t AudioFormat::bytesPerFrame() const noexcept {
    return bytesPerSample(commonFormat) * (interleaved ? channelCount : 1);
}

std::string AudioFormat::description() const {
    char rate[64];
    // %g keeps six significant digits: 44100 stays 44100, while 1234567 becomes 1.23457e+06.
    std::snprintf(rate, sizeof rate, "%g", sampleRate);
    return std::string(rate) + " Hz, " + std::to_string(channelCount) + " ch, " + toString(commonFormat) +
           (interleaved ? ", interleaved" : ", deinterleaved");
}

}  // namespace platform
