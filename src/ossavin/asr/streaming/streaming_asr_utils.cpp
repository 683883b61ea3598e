/*
 * Holds the buffer and token steps that work on state the caller owns and passes by reference.
 * Audio is appended after conversion, the remainder is flushed as one chunk at the end, and the
 * reset clears samples, token ids and the chunk count together.
 */
#include "ossavin/asr/streaming/streaming_asr_utils.h"

namespace ossavin {

void StreamingAsrUtils::appendAudio(const platform::PcmBuffer& buffer, const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
    std::vector<float> converted = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), converted.begin(), converted.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer,
                                         std::vector<std::int64_t>& accumulatedTokenIds,
                                         std::int64_t& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                                              const std::function<void(std::span<const float>)>& processChunk) {
    if (audioBuffer.empty()) return false;
    // A negative length counts as 0, which would otherwise become a huge unsigned size.
    const auto chunk = static_cast<std::size_t>(std::max<std::int64_t>(chunkSamples, 0));
    // Only ever grows the buffer: 5,000 samples with a chunk of 17,920 gain 12,920 zeros.
    if (audioBuffer.size() < chunk) audioBuffer.resize(chunk, 0.0f);
    // The span points into audioBuffer, so the callback must not resize or clear that vector.
    processChunk(std::span<const float>(audioBuffer.data(), chunk));
    audioBuffer.clear();
    return true;
}

std::string StreamingAsrUtils::decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace ossavin
