// PocketTTS frame streams and whole-utterance synthesis.

#include "ossavin/tts/pocket/pocket_tts_synthesizer.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_wav.h"
#include "ossavin/tts/pocket/pocket_tts_model_store.h"
#include "ossavin/tts/pocket/pocket_tts_session.h"
#include "ossavin/tts/shared/audio_post_processor.h"

namespace ossavin::PocketTtsSynthesizer {

namespace {

const AppLogger& streamLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Two decimals, so 1.5 becomes "1.50"; snprintf cuts a number too long for the array instead of
// writing past it.
std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Hands frames to the bounded queue; the generator stops when its task is
// cancelled or the consumer has gone.
class QueueSink final : public FrameSink {
public:
    explicit QueueSink(PocketTtsFrameQueue& queue) : queue_(queue) {}
    // Asked between chunks as well as handed to the generation steps, so a stream nobody reads
    // does not go on to the next chunk.
    bool stopRequested() override { return base::isCancelled() || queue_.consumerGone(); }
    bool emit(AudioFrame frame) override { return queue_.push(std::move(frame)); }

private:
    PocketTtsFrameQueue& queue_;
};

// Owns the generator task of a stream; releasing it cancels and joins.
struct Producer {
    base::Task<void> task;
};

}  // namespace

// Returns as soon as the generator is started. Errors in checking, loading or chunking are thrown
// from this call, while errors of the generation itself come out when the stream is read.
PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voice,
                                         PocketTtsModelStore& store, const StreamOptions& options) {
    validateTemperature(options.temperature);
    streamLogger().info("PocketTTS streaming synthesis with custom voice: '" + std::string(text) + "'");
    // The position follows from the voice data alone, so a voice that leaves no room for speech is
    // refused before the pipeline is built.
    const std::int64_t position = voiceCachePosition(voice);
    const std::int64_t effective = effectiveMaxTokensPerChunk(options.maxTokensPerChunk, position);
    // The session applies the voice's limit again to the lowered budget, which changes nothing:
    // with a limit of 385, min(min(500, 385), 385) is still 385.
    if (store.placement() == PocketTtsModelPlacement::aneState) {
        // The stateful models speak through a session given the whole text.
        auto session = PocketTtsSession::make(
            voice, store, {options.temperature, options.seed, options.language, options.frameQueueCapacity, effective});
        session->enqueue(std::string(text));
        // finish() has to follow enqueue(), because a closed queue drops texts. It makes the
        // stream end after this one text instead of waiting for more.
        session->finish();
        return PocketTtsSession::intoStream(std::move(session));
    }

    // Shared because both this call, for the chunking, and the task use it, and the task may run
    // on long after this call has returned.
    auto pipeline = std::make_shared<const Pipeline>(pipelineFrom(store));
    const ChunkBudget budget{pipeline->constants.tokenizer, effective, position, options.language};
    // Chunking happens on the caller's thread, so the full list of chunks is known before the
    // generator starts.
    auto chunks = chunkTextWithMetadata(text, budget, std::min(effective, PocketTtsConstants::preferredTokensPerChunk));
    MimiState mimi = loadMimiInitialState(pipeline->languageRoot, pipeline->mimiKeys);
    mlrt::MultiArray bosEmb = createBosEmbedding(pipeline->constants.bosEmbedding);
    PocketTtsSeededRNG rng(options.seed.value_or(freshSeed()));

    auto queue = std::make_shared<PocketTtsFrameQueue>(options.frameQueueCapacity);
    auto producer = std::make_shared<Producer>();
    // The closure has its own copies of the voice and the options, so nothing refers to the
    // caller's arguments afterwards. It is mutable because the decoder state and the noise
    // generator are captured once and carried through all the chunks.
    producer->task =
        base::Task<void>::detached([queue, pipeline, voice, chunks = std::move(chunks), mimi, bosEmb, rng,
                                    temperature = options.temperature, language = options.language]() mutable {
            QueueSink sink(*queue);
            try {
                const auto count = std::int64_t(chunks.size());
                for (std::int64_t c = 0; c < count && !sink.stopRequested(); ++c) {
                    // Each chunk starts from a newly prefilled voice, because generateChunk() is
                    // given the cache for good. The session prefills once and clones instead.
                    KVCacheState cache = prefillVoice(voice, pipeline->constants.bosBeforeVoice, pipeline->conditioner);
                    generateChunk(chunks[std::size_t(c)], {c, count, std::nullopt}, std::move(cache), *pipeline,
                                  temperature, language, rng, mimi, bosEmb, sink, "Stream chunk");
                }
                // The queue is finished on all three ways out, since a reader would otherwise wait
                // for a frame that never comes.
                queue->finish();
            } catch (const base::CancellationError&) {
                queue->finish();
            } catch (...) {
                queue->finish(std::current_exception());
            }
        });
    // The task holds the queue but not the Producer, so it does not keep its own owner alive:
    // dropping the stream releases the Producer and ends the task.
    return PocketTtsFrameStream(std::move(queue), std::move(producer));
}

PocketTtsFrameStream synthesizeStreaming(std::string_view text, const std::string& voice, PocketTtsModelStore& store,
                                         const StreamOptions& options) {
    // Checked here too, so that a bad temperature fails before the voice is fetched from the
    // store.
    validateTemperature(options.temperature);
    return synthesizeStreaming(text, store.voiceData(voice), store, options);
}

SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voice, PocketTtsModelStore& store,
                           const StreamOptions& options, bool deEss) {
    streamLogger().info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
    const auto start = std::chrono::steady_clock::now();
    PocketTtsFrameStream stream = synthesizeStreaming(text, voice, store, options);
    SynthesisResult result;
    // Reads until the stream ends and rethrows what stopped the generator. The check after each
    // frame lets a cancelled caller leave early; the stream is then destroyed, which stops the
    // generator.
    while (auto frame = stream.next()) {
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
        base::checkCancellation();
    }
    // A stream that ended because the caller was cancelled is not an utterance.
    base::checkCancellation();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    streamLogger().info("Generated " + std::to_string(result.frameCount) + " frames in " + seconds(elapsed.count()) +
                        "s");
    // Works on the samples in place and before the WAV is built, so the returned samples and the
    // audio both carry the effect.
    if (deEss)
        AudioPostProcessor::applyTtsPostProcessing(result.samples, float(PocketTtsConstants::audioSampleRate), -3.0f,
                                                   false);
    result.audio = AudioWAV::data(result.samples, double(PocketTtsConstants::audioSampleRate), true);
    // Samples divided by the rate: 48000 samples at 24 kHz are logged as 2.00s.
    streamLogger().info("Audio duration: " +
                        seconds(double(result.samples.size()) / double(PocketTtsConstants::audioSampleRate)) + "s");
    return result;
}

SynthesisResult synthesize(std::string_view text, const std::string& voice, PocketTtsModelStore& store,
                           const StreamOptions& options, bool deEss) {
    validateTemperature(options.temperature);
    return synthesize(text, store.voiceData(voice), store, options, deEss);
}

}  // namespace ossavin::PocketTtsSynthesizer
