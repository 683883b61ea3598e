/*
 * Averages each frame's channels into one sample, with separate paths for mono and stereo.
 */
#include "platform/audio/mono_mixdown.h"

#include <cstring>

namespace platform {

void mixToMono(const float* interleaved, std::size_t frames, std::uint32_t channels, float* output) noexcept {
    if (frames == 0 || channels == 0) return;
    if (channels == 1) {
        // memmove, unlike memcpy, allows the buffers to overlap.
        if (output != interleaved) std::memmove(output, interleaved, frames * sizeof(float));
        return;
    }
    const float scale = 1.0f / static_cast<float>(channels);
    if (channels == 2) {
        // Output may start at the input's own address: going forward, index i stays below every
        // sample of the frames still to be read.
        for (std::size_t i = 0; i < frames; ++i) {
            output[i] = (interleaved[2 * i] + interleaved[2 * i + 1]) * scale;
        }
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        const float* frame = interleaved + i * channels;
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < channels; ++c) sum += frame[c];
        output[i] = sum * scale;
    }
}

}  // namespace platform
