#pragma once
// The samples a streaming recogniser holds until it decodes them. A stream
// fed faster than it is decoded fails with a clear error instead of growing
// without end. Not locked: the owning manager holds its own mutex.

#include <cstddef>
#include <span>
#include <vector>

namespace ossavin {

struct PendingAudio {
    // 600 s of 16 kHz audio.
    static constexpr std::size_t maximumSamples = 600 * 16000;

    // Appends `samples` to `buffer`, whose samples before `decoded` are
    // already decoded. Throws ASRError::processingFailed, appending
    // nothing, when more than maximumSamples would then wait.
    static void append(std::vector<float>& buffer, std::span<const float> samples, std::size_t decoded = 0);
    // Appends `count` zero samples under the same bound.
    static void appendSilence(std::vector<float>& buffer, std::size_t count, std::size_t decoded = 0);
};

}  // namespace ossavin
