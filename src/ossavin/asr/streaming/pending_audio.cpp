/*
 * Appends samples or silence to a buffer after checking that the undecoded part stays within a
 * fixed limit.
 */
#include "ossavin/asr/streaming/pending_audio.h"

#include <string>

#include "ossavin/asr/parakeet/asr_error.h"

namespace ossavin {

namespace {

// `decoded` must not exceed the buffer's size, or the unsigned subtraction wraps.
void requirePendingRoom(const std::vector<float>& buffer, std::size_t decoded, std::size_t count) {
    const std::size_t waiting = buffer.size() - decoded;
    // Testing `count` first keeps the subtraction from wrapping. With 9,000,000 samples waiting,
    // at most 600,000 more fit under 9,600,000.
    if (count > PendingAudio::maximumSamples || waiting > PendingAudio::maximumSamples - count)
        throw ASRError::processingFailed("More than " + std::to_string(PendingAudio::maximumSamples / 16000) +
                                         " s of audio is waiting to be decoded; decode it before appending more");
}

}  // namespace

void PendingAudio::append(std::vector<float>& buffer, std::span<const float> samples, std::size_t decoded) {
    requirePendingRoom(buffer, decoded, samples.size());
    buffer.insert(buffer.end(), samples.begin(), samples.end());
}

void PendingAudio::appendSilence(std::vector<float>& buffer, std::size_t count, std::size_t decoded) {
    requirePendingRoom(buffer, decoded, count);
    buffer.insert(buffer.end(), count, 0.0f);
}

}  // namespace ossavin
