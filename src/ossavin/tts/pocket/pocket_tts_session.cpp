#include "ossavin/tts/pocket/pocket_tts_session.h"

#include "base/concurrency/cancellation.h"
#include "base/text/character_set.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/pocket/pocket_tts_model_store.h"

namespace ossavin {

namespace {

const AppLogger& sessionLogger() {
    static const AppLogger instance("PocketTtsSession");
    return instance;
}

class SessionSink final : public PocketTtsSynthesizer::FrameSink {
public:
    explicit SessionSink(PocketTtsFrameQueue& queue) : queue_(queue) {}
    bool stopRequested() override { return base::isCancelled() || queue_.consumerGone(); }
    bool emit(AudioFrame frame) override { return queue_.push(std::move(frame)); }

private:
    PocketTtsFrameQueue& queue_;
};

}  // namespace

// What the generator thread owns: the models, the voice's cache and the
// streaming state that runs on across texts.
struct PocketTtsSession::Generator {
    PocketTtsSynthesizer::Pipeline pipeline;
    PocketTtsSynthesizer::KVCacheState voiceCache;
    PocketTtsSynthesizer::MimiState mimi;
    mlrt::MultiArray bosEmb;
    PocketTtsSeededRNG rng;
    float temperature;
    PocketTtsLanguage language;
};

std::unique_ptr<PocketTtsSession> PocketTtsSession::make(const PocketTtsVoiceData& voice, PocketTtsModelStore& store,
                                                         const PocketTtsSessionOptions& options) {
    using namespace PocketTtsSynthesizer;
    validateTemperature(options.temperature);
    if (store.placement() == PocketTtsModelPlacement::aneState)
        throw PocketTTSError::processingFailed("PocketTTS stateful placement is not available for generation yet");
    Pipeline pipeline = pipelineFrom(store);
    MimiState mimi = loadMimiInitialState(pipeline.languageRoot, pipeline.mimiKeys);
    mlrt::MultiArray bosEmb = createBosEmbedding(pipeline.constants.bosEmbedding);
    const std::uint64_t seed = options.seed.value_or(freshSeed());
    KVCacheState voiceCache = prefillVoice(voice, pipeline.constants.bosBeforeVoice, pipeline.conditioner);
    const std::int64_t position = kvCachePosition(voiceCache);
    PocketTtsSynthesizer::validateKVCacheCapacity(position, 0);
    sessionLogger().info("Session voice prefill at position " + std::to_string(position));

    std::unique_ptr<PocketTtsSession> session(new PocketTtsSession());
    session->voiceCachePosition_ = position;
    session->maxTokensPerChunk_ = effectiveMaxTokensPerChunk(PocketTtsConstants::maxTokensPerChunk, position);
    session->frames_ = std::make_shared<PocketTtsFrameQueue>(options.frameQueueCapacity);
    auto generator = std::make_shared<Generator>(Generator{std::move(pipeline), std::move(voiceCache), std::move(mimi),
                                                           std::move(bosEmb), PocketTtsSeededRNG(seed),
                                                           options.temperature, options.language});
    PocketTtsSession* self = session.get();
    // The task lives in the session and is joined by its destructor, so the
    // raw pointer never outlives the session.
    session->task_ = base::Task<void>::detached([self, generator] { self->run(*generator); });
    return session;
}

PocketTtsSession::~PocketTtsSession() { cancel(); }

void PocketTtsSession::enqueue(std::string text) { texts_.yield(std::move(text)); }

void PocketTtsSession::finish() { texts_.finish(); }

void PocketTtsSession::cancel() {
    task_.cancel();
    texts_.cancel();
    if (frames_) frames_->cancel();
    if (task_.valid()) task_.wait();
}

void PocketTtsSession::run(Generator& g) {
    using namespace PocketTtsSynthesizer;
    SessionSink sink(*frames_);
    try {
        std::int64_t utterance = 0;
        while (auto text = texts_.next()) {
            if (sink.stopRequested()) break;
            const std::string trimmed = base::text::trimmed(*text);
            if (trimmed.empty()) continue;
            const ChunkBudget budget{g.pipeline.constants.tokenizer, maxTokensPerChunk_, voiceCachePosition_,
                                     g.language};
            const auto chunks = chunkTextWithMetadata(
                trimmed, budget, std::min(maxTokensPerChunk_, PocketTtsConstants::preferredTokensPerChunk));
            const auto count = std::int64_t(chunks.size());
            sessionLogger().info("Session enqueued '" + trimmed + "', " + std::to_string(count) + " chunk(s)");
            for (std::int64_t i = 0; i < count && !sink.stopRequested(); ++i)
                generateChunk(chunks[std::size_t(i)], {i, count, utterance}, cloneKVCacheState(g.voiceCache),
                              g.pipeline, g.temperature, g.language, g.rng, g.mimi, g.bosEmb, sink, "Session chunk");
            ++utterance;
        }
        frames_->finish();
    } catch (const base::CancellationError&) {
        frames_->finish();
    } catch (...) {
        frames_->finish(std::current_exception());
    }
    // Whatever ended the loop, no text will be read any more.
    texts_.cancel();
}

}  // namespace ossavin
