#include "ossavin/shared/mono_file_decoding.h"

#include <cmath>

#include "platform/audio/mono_mixdown.h"

namespace ossavin {

void zeroNonFinite(float* samples, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(samples[i])) samples[i] = 0.0f;
    }
}

void decodeMonoFile(platform::AudioFileReader& reader, platform::Resampler* resampler, std::size_t blockFrames,
                    std::vector<float>& output, const std::function<void(std::vector<float>&)>& afterBlock) {
    const std::uint32_t channels = reader.channelCount();
    std::vector<float> interleaved(blockFrames * channels);
    std::vector<float> mono(blockFrames);
    for (;;) {
        const std::size_t got = reader.readInterleaved(interleaved.data(), blockFrames);
        if (got > 0) {
            mono.resize(got);
            platform::mixToMono(interleaved.data(), got, channels, mono.data());
            zeroNonFinite(mono.data(), mono.size());
            if (resampler) {
                resampler->process(mono, output);
            } else {
                output.insert(output.end(), mono.begin(), mono.end());
            }
            if (afterBlock) afterBlock(output);
        }
        if (got < blockFrames) break;
    }
    if (resampler) {
        resampler->finish(output);
        if (afterBlock) afterBlock(output);
    }
}

}  // namespace ossavin
