#pragma once
// Steps every streaming recogniser performs the same way: appending
// converted audio, clearing per-stream state, flushing the last partial
// chunk, and turning token ids into text. Stateless; safe from any thread.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ossavin/asr/streaming/tokenizer.h"
#include "ossavin/shared/audio_converter.h"
#include "platform/audio/pcm_buffer.h"

namespace ossavin {

struct StreamingAsrUtils {
    // Converts the buffer to 16 kHz mono float and appends it. A conversion
    // error is thrown and the samples are left unchanged.
    static void appendAudio(const platform::PcmBuffer& buffer, const AudioConverter& converter,
                            std::vector<float>& audioBuffer);
    static void resetSharedState(std::vector<float>& audioBuffer, std::vector<std::int64_t>& accumulatedTokenIds,
                                 std::int64_t& processedChunks);
    // Decodes the pending samples as one last chunk, zero-padded to
    // `chunkSamples`, and empties the buffer; false (and no call) when
    // nothing is pending. When the chunk operation throws, the buffer keeps
    // its padded contents. Only the first chunk is decoded: a caller drains
    // complete chunks before calling this.
    static bool processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                                      const std::function<void(std::span<const float>)>& processChunk);
    // Pieces of the known ids joined, "▁" turned into spaces, horizontal
    // space trimmed at both ends; unknown ids contribute nothing.
    static std::string decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer);
};

}  // namespace ossavin
