/*
 * Pulls blocks from the reader through mixdown, zeroing and the optional resampler into the
 * caller's output, handing that output to afterBlock as it grows. The end of the file, the frame
 * limit and a tolerated read error all leave the loop by break, so each still reaches the
 * resampler's flush.
 */
#include "ossavin/shared/mono_file_decoding.h"

#include <algorithm>
#include <cmath>

#include "platform/audio/mono_mixdown.h"

namespace ossavin {

void zeroNonFinite(float* samples, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(samples[i])) samples[i] = 0.0f;
    }
}

MonoFileDecoding decodeMonoFile(platform::AudioFileReader& reader, platform::Resampler* resampler,
                                std::size_t blockFrames, std::vector<float>& output,
                                const std::function<void(std::vector<float>&)>& afterBlock, PartialRead partialRead,
                                std::optional<std::int64_t> maximumFrames) {
    const std::uint32_t channels = std::max<std::uint32_t>(reader.channelCount(), 1);
    // At least one frame, so the loop can advance; stereo is capped at 1048576 / 2 = 524288
    // frames.
    const std::size_t frames = std::clamp<std::size_t>(blockFrames, 1, maximumBlockSamples / channels);
    std::vector<float> interleaved(frames * channels);
    std::vector<float> mono(frames);
    MonoFileDecoding result;
    for (;;) {
        std::size_t want = frames;
        if (maximumFrames) {
            const std::int64_t left = *maximumFrames - result.framesRead;
            if (left <= 0) break;
            want = std::min<std::size_t>(want, static_cast<std::size_t>(left));
        }
        std::size_t got = 0;
        try {
            got = reader.readInterleaved(interleaved.data(), want);
        } catch (const platform::AudioFileError& error) {
            // With no frame read there is nothing to keep, so even keepRead rethrows.
            if (partialRead == PartialRead::fail || result.framesRead == 0) throw;
            result.stoppedBy = error;
            break;
        }
        // A short read is not the end: the reader reports damage on the read
        // after the frames it could still decode.
        if (got == 0) break;
        result.framesRead += static_cast<std::int64_t>(got);
        // Shrinks to a short read, so stale samples from the previous block are not converted
        // again.
        mono.resize(got);
        platform::mixToMono(interleaved.data(), got, channels, mono.data());
        // Must come before the resampler, whose filter would spread one bad value over its
        // neighbours.
        zeroNonFinite(mono.data(), mono.size());
        if (resampler) {
            resampler->process(mono, output);
        } else {
            output.insert(output.end(), mono.begin(), mono.end());
        }
        if (afterBlock) afterBlock(output);
    }
    if (resampler) {
        // Without the flush, the samples still held in the filter would be lost.
        resampler->finish(output);
        if (afterBlock) afterBlock(output);
    }
    return result;
}

}  // namespace ossavin
