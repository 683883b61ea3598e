/*
 * Feeds 16 kHz mono samples, from memory or from an audio file, into a streaming session and
 * returns the session's final result. The replay loop pulls chunks through ReplaySource::read()
 * and relies on an empty read to end it. The file source decodes only when its buffer cannot fill
 * a request. Both wrappers build their source before the session, so a file that cannot be opened
 * leaves no session to cancel.
 */
#include "cli/commands/streaming_replay.h"

#include <algorithm>
#include <cmath>

#include "base/concurrency/sleep.h"
#include "platform/audio/mono_mixdown.h"

namespace vantoril::cli {

// With 2000 samples and requests for 1600, successive calls return 1600, 400 and then 0.
std::size_t SampleArraySource::read(std::span<float> into) {
    const std::size_t n = std::min(into.size(), samples_.size() - position_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(position_), n, into.begin());
    position_ += n;
    return n;
}

AudioFileReplaySource::AudioFileReplaySource(const std::filesystem::path& file) : reader_(file) {
    // A file already at 16 kHz skips the resampler, and its mono samples are buffered as they are.
    if (reader_.sampleRate() != kReplaySampleRate) resampler_.emplace(reader_.sampleRate(), kReplaySampleRate);
    interleaved_.resize(kBlockFrames * reader_.channelCount());
    mono_.resize(kBlockFrames);
}

void AudioFileReplaySource::decodeBlock() {
    // Drop what has been read before adding more, so the buffer stays
    // around one block.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    // The offset counts from the front of pending_, so it must return to 0 with the erase;
    // otherwise bufferedSamples() would subtract samples that are gone and wrap around.
    consumed_ = 0;
    const std::size_t frames = reader_.readInterleaved(interleaved_.data(), kBlockFrames);
    // The resampler may still add samples at the end. Setting ended_ keeps read() from decoding
    // again, so finish() runs once.
    if (frames == 0) {
        if (resampler_) resampler_->finish(pending_);
        ended_ = true;
        return;
    }
    platform::mixToMono(interleaved_.data(), frames, reader_.channelCount(), mono_.data());
    // Done before resampling, where one NaN or infinity could spread into neighbouring samples.
    for (std::size_t i = 0; i < frames; ++i)
        if (!std::isfinite(mono_[i])) mono_[i] = 0;
    const std::span<const float> block(mono_.data(), frames);
    // At 48 kHz a full block of 16384 frames becomes about 5461 samples, enough for three chunks
    // of 1600 with some left over.
    if (resampler_)
        resampler_->process(block, pending_);
    else
        pending_.insert(pending_.end(), block.begin(), block.end());
}

std::size_t AudioFileReplaySource::read(std::span<float> into) {
    while (bufferedSamples() < into.size() && !ended_) decodeBlock();
    // Short only once the file has ended, because the loop above keeps decoding until the request
    // can be filled.
    const std::size_t n = std::min(into.size(), bufferedSamples());
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(consumed_), n, into.begin());
    consumed_ += n;
    return n;
}

core::TranscriptionResult replay(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                 ReplaySource& source, StreamingReplayMode mode, base::Clock& clock) {
    const core::StreamingSessionConfiguration configuration(request.modelID, request.languages, request.mode,
                                                            request.context, request.prompt, request.vocabulary);
    const auto session = engine.makeStreamingSession(configuration, {});
    const auto start = clock.now();
    try {
        std::vector<float> chunk(kReplayChunkSamples);
        std::vector<float> next(kReplayChunkSamples);
        // An empty source leaves the chunk empty, so the loop is skipped and the session finishes
        // without audio.
        chunk.resize(source.read(chunk));
        std::size_t end = 0;  // samples appended so far
        while (!chunk.empty()) {
            session->append(chunk);
            end += chunk.size();
            // The next chunk is read first: no wait follows the last one.
            next.resize(kReplayChunkSamples);
            next.resize(source.read(next));
            // After the first chunk end is 1600, so the second is due 0.1 s after start, the third
            // at 0.2 s. Counting from start keeps time spent in append() from adding up as drift.
            if (mode == StreamingReplayMode::realtime && !next.empty())
                base::sleepUntil(start + base::secondsToDuration(static_cast<double>(end) / kReplaySampleRate), clock);
            std::swap(chunk, next);
        }
        // Inside the try, so a failure while finishing also cancels the session.
        return session->finish();
    } catch (...) {
        session->cancel();
        throw;
    }
}

core::TranscriptionResult replaySamples(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                        std::span<const float> samples, StreamingReplayMode mode, base::Clock& clock) {
    // The source only views the caller's samples, which must stay alive until replay() returns.
    SampleArraySource source(samples);
    return replay(engine, request, source, mode, clock);
}

core::TranscriptionResult transcribeStreamingFile(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                                  StreamingReplayMode mode, base::Clock& clock) {
    AudioFileReplaySource source(request.audioURL);
    return replay(engine, request, source, mode, clock);
}

}  // namespace vantoril::cli
