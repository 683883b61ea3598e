/*
 * Copies the leading frames of a captured block into a PcmBuffer, plane by plane, after checking
 * format, frame counts and byte size. The destination's frame length is left for the caller to
 * set.
 */
#include "platform/audio/sample_buffer.h"

#include <cstring>

namespace platform {

std::int32_t copyPcmData(const SampleBuffer& source, std::uint32_t frames, PcmBuffer& destination) noexcept {
    if (!source.formatDescription || *source.formatDescription != destination.format() ||
        frames > destination.frameCapacity() || source.numSamples < 0 ||
        frames > static_cast<std::uint64_t>(source.numSamples)) {
        return kSampleBufferInvalidParameter;
    }
    const AudioFormat& format = destination.format();
    // Source planes are spaced by the declared length, not by the frames copied: with 480 samples
    // of 4 bytes, the second plane starts at byte 1920 even when 100 frames are wanted.
    const std::size_t planeBytes = static_cast<std::size_t>(source.numSamples) * format.bytesPerFrame();
    const std::size_t copyBytes = static_cast<std::size_t>(frames) * format.bytesPerFrame();
    if (source.data.size() < planeBytes * destination.planeCount()) return kSampleBufferInvalidParameter;
    for (std::uint32_t p = 0; p < destination.planeCount(); ++p) {
        if (copyBytes > 0) std::memcpy(destination.plane(p), source.data.data() + p * planeBytes, copyBytes);
    }
    return 0;
}

}  // namespace platform
