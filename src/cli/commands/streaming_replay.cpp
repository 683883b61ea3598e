#include "cli/commands/streaming_replay.h"

#include <algorithm>

#include "base/concurrency/sleep.h"
#include "ossavin/shared/audio_converter.h"

namespace vantoril::cli {

core::TranscriptionResult replaySamples(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                        const std::vector<float>& samples, StreamingReplayMode mode,
                                        const ReplaySleeper& sleeper) {
    const core::StreamingSessionConfiguration configuration(request.modelID, request.languages, request.mode,
                                                            request.context, request.prompt, request.vocabulary);
    const auto session = engine.makeStreamingSession(configuration, {});
    try {
        for (std::size_t start = 0; start < samples.size(); start += kReplayChunkSamples) {
            const std::size_t end = std::min(samples.size(), start + kReplayChunkSamples);
            session->append(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                               samples.begin() + static_cast<std::ptrdiff_t>(end)));
            if (mode != StreamingReplayMode::realtime) continue;
            if (sleeper)
                sleeper(0.1);
            else
                base::sleepFor(base::secondsToDuration(0.1));
        }
        return session->finish();
    } catch (...) {
        session->cancel();
        throw;
    }
}

core::TranscriptionResult transcribeStreamingFile(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                                  StreamingReplayMode mode, const ReplaySleeper& sleeper) {
    const std::vector<float> samples = ossavin::AudioConverter().resampleAudioFile(request.audioURL);
    return replaySamples(engine, request, samples, mode, sleeper);
}

}  // namespace vantoril::cli
