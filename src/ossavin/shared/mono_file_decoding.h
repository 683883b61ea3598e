#pragma once
// The package's one way of reading an audio file as mono float samples at a
// target rate, shared by the whole-file converter and the disk-backed source:
// each block of frames is averaged over its channels, samples that are not
// finite become 0 (so damage cannot spread through the filter or turn into a
// click), and the rate is converted as one continuous stream, so the result
// does not depend on the block size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/audio/audio_file_error.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/resampler.h"

namespace ossavin {

// Samples that are not finite (NaN, ±infinity) become 0.
void zeroNonFinite(float* samples, std::size_t count) noexcept;

// The most samples (frames × channels) one read block holds, whatever block
// size the caller asks for: the block is sized from the file's header, and a
// header may claim any rate and channel count.
inline constexpr std::size_t maximumBlockSamples = std::size_t{1} << 20;

// What a read failure part-way through the file does.
enum class PartialRead {
    fail,      // the reader's error passes through
    keepRead,  // reading stops and the frames read before the failure are converted
};

struct MonoFileDecoding {
    std::int64_t framesRead = 0;  // at the file's rate
    // With PartialRead::keepRead, the failure that stopped reading early.
    std::optional<platform::AudioFileError> stoppedBy;
};

// Reads `reader` to its end in blocks of up to `blockFrames` frames and
// appends the converted samples to `output`; `resampler` (from the file's
// rate to the target rate) is null when the rates are equal. After each
// block, and once more after the resampler's flush, `afterBlock` (when given)
// may take what `output` holds, for instance to write it out and clear it.
// With `maximumFrames` (at the file's rate) reading stops after that many
// frames: the rest of the file is never decoded.
// Errors pass through unchanged: the reader's platform::AudioFileError (a
// failure before any frame was read always; one part-way only with
// PartialRead::fail), the resampler's std::runtime_error and whatever
// afterBlock throws.
MonoFileDecoding decodeMonoFile(platform::AudioFileReader& reader, platform::Resampler* resampler,
                                std::size_t blockFrames, std::vector<float>& output,
                                const std::function<void(std::vector<float>&)>& afterBlock = {},
                                PartialRead partialRead = PartialRead::fail,
                                std::optional<std::int64_t> maximumFrames = std::nullopt);

}  // namespace ossavin
