/*
 * Turns queued texts into one stream of audio frames on a generator thread. make() loads the
 * pipeline, works out how many cache positions the voice takes and starts the task; run() then
 * reads texts_, cuts each text into chunks and hands them to speak(), which takes the
 * key/value-cache or the stateful road. Frames leave through SessionSink into frames_, where the
 * reader picks them up. The Generator belongs to the task alone, so it needs no lock, while the
 * two queues are the meeting points of the threads. cancel() has to close both queues before it
 * joins.
 */
#include "ossavin/tts/pocket/pocket_tts_session.h"

#include "base/concurrency/cancellation.h"
#include "base/text/character_set.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/pocket/pocket_tts_model_store.h"
#include "ossavin/tts/pocket/pocket_tts_state_engine.h"

namespace ossavin {

namespace {

const AppLogger& sessionLogger() {
    static const AppLogger instance("PocketTtsSession");
    return instance;
}

class SessionSink final : public PocketTtsSynthesizer::FrameSink {
public:
    explicit SessionSink(PocketTtsFrameQueue& queue) : queue_(queue) {}
    // Two separate reasons to stop: the task was cancelled from the session's side, or the reader
    // dropped the stream and nobody would hear further frames.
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
    PocketTtsVoiceData voice;
    // Key/value-cache models: the cache right after the voice.
    PocketTtsSynthesizer::KVCacheState voiceCache;
    // Stateful models: the engine and the voice's state, made at first use.
    std::unique_ptr<PocketTtsStateEngine> engine;
    // Empty until the first chunk on the stateful models; later chunks restore it instead of
    // conditioning the voice again.
    std::optional<PocketTtsStateEngine::Fp16Snapshot> voiceState;
    PocketTtsSynthesizer::MimiState mimi;
    mlrt::MultiArray bosEmb;
    // Seeded once in make() and then drawn from chunk after chunk, so the noise of a chunk depends
    // on how much the earlier ones drew.
    PocketTtsSeededRNG rng;
    float temperature;
    PocketTtsLanguage language;
};

std::unique_ptr<PocketTtsSession> PocketTtsSession::make(const PocketTtsVoiceData& voice, PocketTtsModelStore& store,
                                                         const PocketTtsSessionOptions& options) {
    using namespace PocketTtsSynthesizer;
    validateTemperature(options.temperature);
    Pipeline pipeline = pipelineFrom(store);
    MimiState mimi = loadMimiInitialState(pipeline.languageRoot, pipeline.mimiKeys);
    mlrt::MultiArray bosEmb = createBosEmbedding(pipeline.constants.bosEmbedding);
    const std::uint64_t seed = options.seed.value_or(freshSeed());
    KVCacheState voiceCache;
    std::int64_t position = 0;
    // The stateful road needs just the number of positions here; its engine is built and filled on
    // the generator thread by the first speak(). The other road prefills now, so a failing prefill
    // throws to the caller of make() and not through the frames.
    if (pipeline.stateModels) {
        position = PocketTtsSynthesizer::voiceCachePosition(voice);
    } else {
        voiceCache = prefillVoice(voice, pipeline.constants.bosBeforeVoice, pipeline.conditioner);
        position = kvCachePosition(voiceCache);
        sessionLogger().info("Session voice prefill at position " + std::to_string(position));
    }
    std::unique_ptr<PocketTtsSession> session(new PocketTtsSession());
    // These fields are set before the task starts, because run() reads them from the generator
    // thread without a lock.
    session->voiceCachePosition_ = position;
    // With the voice at position 126, a request above 385 is lowered to 512 - 1 - 126 = 385. A
    // voice that fills the cache throws here, and the half-built session is then destroyed with no
    // queue and no task.
    session->maxTokensPerChunk_ = effectiveMaxTokensPerChunk(options.maxTokensPerChunk, position);
    session->frames_ = std::make_shared<PocketTtsFrameQueue>(options.frameQueueCapacity);
    // The task's closure shares the Generator and keeps it alive once make() has returned. It
    // holds its own voice object, so the caller's reference is not needed later.
    auto generator = std::make_shared<Generator>(
        Generator{std::move(pipeline), voice, std::move(voiceCache), nullptr, std::nullopt, std::move(mimi),
                  std::move(bosEmb), PocketTtsSeededRNG(seed), options.temperature, options.language});
    PocketTtsSession* self = session.get();
    // The task lives in the session and is joined by its destructor, so the
    // raw pointer never outlives the session.
    session->task_ = base::Task<void>::detached([self, generator] { self->run(*generator); });
    return session;
}

PocketTtsFrameStream PocketTtsSession::intoStream(std::unique_ptr<PocketTtsSession> session) {
    // The queue is taken out before the session pointer is moved; within one call the order of
    // evaluating the arguments would not be guaranteed. Dropping the stream later destroys the
    // session, which joins the generator.
    auto frames = session->frames_;
    return PocketTtsFrameStream(std::move(frames), std::shared_ptr<PocketTtsSession>(std::move(session)));
}

namespace {

// The stateful road: noise drawn before every generate call (also for a
// stopping step), the frame's latent straight from the model.
class StateStepper final : public PocketTtsSynthesizer::FrameStepper {
public:
    StateStepper(PocketTtsStateEngine& engine, std::vector<float> sequence, float temperature, PocketTtsSeededRNG& rng)
        : engine_(engine), sequence_(std::move(sequence)), temperature_(temperature), rng_(rng) {}
    // Each step feeds the latent of the previous one back in as the sequence; the first step
    // starts from the begin-of-sequence embedding given to the constructor. The returned logit is
    // what the frame loop judges the end of speech by.
    float step() override {
        const std::vector<float> noise = rng_.gaussianNoise(temperature_);
        auto frame = engine_.generateFrame(sequence_, noise);
        sequence_ = std::move(frame.latent);
        return frame.eosLogit;
    }
    std::vector<float> latent() override { return sequence_; }

private:
    PocketTtsStateEngine& engine_;
    std::vector<float> sequence_;
    float temperature_;
    PocketTtsSeededRNG& rng_;
};

}  // namespace

// Speaks one chunk from a fresh copy of the voice's conditioning, so no text or frame of an
// earlier chunk remains in the cache. The decoder state and the noise are passed on from chunk to
// chunk instead.
void PocketTtsSession::speak(Generator& g, const PocketTtsSynthesizer::TextChunk& chunk,
                             const PocketTtsSynthesizer::ChunkRun& run, PocketTtsSynthesizer::FrameSink& sink) {
    using namespace PocketTtsSynthesizer;
    if (!g.pipeline.stateModels) {
        // The cache is cloned because generation moves on from it; voiceCache itself must stay at
        // the position right after the voice for the next chunk.
        generateChunk(chunk, run, cloneKVCacheState(g.voiceCache), g.pipeline, g.temperature, g.language, g.rng, g.mimi,
                      g.bosEmb, sink, "Session chunk");
        return;
    }
    const int layers = transformerLayers(g.language);
    if (!g.engine) g.engine = std::make_unique<PocketTtsStateEngine>(*g.pipeline.stateModels, layers);
    if (!g.voiceState) {
        if (g.voice.cacheSnapshot) {
            g.voiceState = PocketTtsStateEngine::fp16Snapshot(*g.voice.cacheSnapshot, layers);
        } else {
            // A voice without a ready cache is run through the model once: zero the state, prefill
            // the start row and the prompt, capture the result. A prompt of 125 rows makes 126
            // positions, the same count voiceCachePosition() reports.
            g.engine->resetToZero();
            if (g.voice.promptLength >= 1)
                g.engine->prefill(clonedVoiceConditioning(g.voice, g.pipeline.constants.bosBeforeVoice),
                                  g.voice.promptLength + 1);
            g.voiceState = g.engine->captureSnapshot();
        }
        sessionLogger().info("Session state voice snapshot ready at position " +
                             std::to_string(std::int64_t(g.voiceState->position)));
    }
    const NormalizedText normalized = normalizeText(chunk.text, chunk.isMidSentence, g.language);
    sessionLogger().info("Session chunk " + std::to_string(run.chunkIndex) + " (state): '" + normalized.text + "'");
    std::vector<float> flat;
    for (const auto& row : embedTokens(g.pipeline.constants.tokenizer.encode(normalized.text), g.pipeline.constants))
        flat.insert(flat.end(), row.begin(), row.end());
    // Restoring the voice must come before the prefill: it overwrites the previous chunk's cache
    // and sets the position back to the voice's end.
    g.engine->reset(*g.voiceState);
    // The row count is taken from the flat values: 40 tokens give 40 x 1024 = 40960 values, hence
    // 40 rows. After a voice of 126 positions the frames then start at position 166.
    g.engine->prefill(flat, std::int64_t(flat.size()) / PocketTtsConstants::embeddingDim);
    StateStepper stepper(*g.engine, g.pipeline.constants.bosEmbedding, g.temperature, g.rng);
    runFrames(stepper, g.engine->position(), chunk, normalized.framesAfterEos, run, g.pipeline, g.mimi, sink,
              "Session chunk");
}

PocketTtsSession::~PocketTtsSession() { cancel(); }

void PocketTtsSession::enqueue(std::string text) { texts_.yield(std::move(text)); }

void PocketTtsSession::finish() { texts_.finish(); }

// Both queues are closed before the wait, since the generator may be blocked on either: on texts_
// for the next text, or on a full frames_ for room. Joining first could wait forever.
void PocketTtsSession::cancel() {
    task_.cancel();
    texts_.cancel();
    // Both frames_ and the task are missing when make() throws after creating the session, and the
    // destructor still comes through here.
    if (frames_) frames_->cancel();
    if (task_.valid()) task_.wait();
}

void PocketTtsSession::run(Generator& g) {
    using namespace PocketTtsSynthesizer;
    SessionSink sink(*frames_);
    try {
        // Counts the texts that were spoken; a blank text is skipped before the increment and uses
        // up no number.
        std::int64_t utterance = 0;
        while (auto text = texts_.next()) {
            if (sink.stopRequested()) break;
            const std::string trimmed = base::text::trimmed(*text);
            if (trimmed.empty()) continue;
            const ChunkBudget budget{g.pipeline.constants.tokenizer, maxTokensPerChunk_, voiceCachePosition_,
                                     g.language};
            // maxTokensPerChunk_ is the hard limit for a chunk, while the smaller preferred size
            // decides how far short sentences are merged.
            const auto chunks = chunkTextWithMetadata(
                trimmed, budget, std::min(maxTokensPerChunk_, PocketTtsConstants::preferredTokensPerChunk));
            const auto count = std::int64_t(chunks.size());
            sessionLogger().info("Session enqueued '" + trimmed + "', " + std::to_string(count) + " chunk(s)");
            for (std::int64_t i = 0; i < count && !sink.stopRequested(); ++i)
                speak(g, chunks[std::size_t(i)], {i, count, utterance}, sink);
            ++utterance;
        }
        frames_->finish();
    } catch (const base::CancellationError&) {
        // Cancellation ends the stream like a normal finish, so the reader sees the end and no
        // error.
        frames_->finish();
    } catch (...) {
        // Any other error travels with the queue to the reader, where nextFrame() throws it.
        frames_->finish(std::current_exception());
    }
    // Whatever ended the loop, no text will be read any more.
    texts_.cancel();
}

}  // namespace ossavin
