/*
 * Runs the multilingual recogniser's stream: pending audio is cut into fixed chunks, each passes a
 * silence gate, and the remaining ones go through encoder and decoder with the prompt id of the
 * chosen language. decodeNextChunk() copies its inputs under mutex_, decodes without the lock and
 * stores the result only if generation_ is unchanged. StreamGuard keeps process() and finishing
 * calls from overlapping, while setters and getters need just the mutex. Consumed audio is tracked
 * by an offset into the buffer and erased in batches. Optional parts hang on the same path: a
 * prefetched next chunk, a vocabulary bias, blank-span rescue and a forced language prefix.
 */
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"

#include <algorithm>
#include <utility>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "ossavin/asr/parakeet/asr_error.h"

namespace ossavin {

namespace fs = std::filesystem;

// Lets one stream operation run at a time; later callers queue behind it.
class StreamingNemotronMultilingualAsrManager::StreamGuard {
public:
    // Sleeps until no other operation is streaming, then claims the flag under the same lock. The
    // guard is not reentrant: the partial callback runs while it is held, so a callback that calls
    // process() or finish() would wait for itself.
    explicit StreamGuard(StreamingNemotronMultilingualAsrManager& owner) : owner_(owner) {
        std::unique_lock lock(owner_.mutex_);
        owner_.idle_.wait(lock, [&] { return !owner_.streaming_; });
        owner_.streaming_ = true;
    }
    ~StreamGuard() {
        {
            std::lock_guard lock(owner_.mutex_);
            owner_.streaming_ = false;
        }
        // Waiters all wait for the same flag and one of them can take it, so waking one is enough.
        // Notifying after the unlock lets it get the mutex at once.
        owner_.idle_.notify_one();
    }

private:
    StreamingNemotronMultilingualAsrManager& owner_;
};

// Two initialisers read other members: the prompt id comes from config_ and the span tracker from
// rescueSettings_. Members are initialised in the order of their declaration, so those two must
// stay declared first. Absent gate and rescue settings are read from the environment here, once,
// whereas absent switches stay empty and are looked up for each decoded chunk.
StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<mlrt::ModelConfiguration> configuration, std::optional<NemotronSilenceGateSettings> silenceGate,
    std::optional<NemotronChunkSwitches> switches, std::optional<NemotronRescueSettings> rescue)
    : mlConfiguration_(configuration.value_or(defaultConfiguration())),
      switches_(switches),
      currentPromptId_(static_cast<std::int32_t>(config_.defaultPromptId)),
      silenceGate_(silenceGate.value_or(NemotronSilenceGateSettings::fromEnvironment())),
      rescueSettings_(rescue.value_or(NemotronRescueSettings::fromEnvironment())),
      spanTracker_(rescueSettings_.rmsThreshold) {}

mlrt::ModelConfiguration StreamingNemotronMultilingualAsrManager::defaultConfiguration() {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// The folder is read without the lock, then models, configuration and stream state are published
// together. The folder path is recorded before loading, so modelDirectory() names the last folder
// tried, even if it failed to load.
void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& folder) {
    mlrt::ModelConfiguration base;
    {
        std::lock_guard lock(mutex_);
        modelDirectory_ = folder;
        base = mlConfiguration_;
    }
    std::shared_ptr<const NemotronMultilingualModels> loaded;
    try {
        loaded = loadNemotronMultilingualModels(folder, base, logger_);
        std::lock_guard lock(mutex_);
        // models_ has to be set before freshStreamStateLocked(), which asks the encoder whether it
        // carries state and takes the geometry from config_.
        models_ = loaded;
        config_ = models_->config;
        freshStreamStateLocked();
    } catch (...) {
        // Nothing of an earlier load may survive beside a failed one.
        std::lock_guard lock(mutex_);
        models_.reset();
        state_.reset();
        encoderState_.reset();
        prefetched_.reset();
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
        ++generation_;
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        // A load goes back to the model's default prompt, so a language or prompt id chosen
        // earlier has to be set again to take effect.
        currentPromptId_ = static_cast<std::int32_t>(config_.defaultPromptId);
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
        ++generation_;
    }
    // The stored vocabulary is matched against this folder's tokenizer (a
    // bias installed directly is the caller's and stays).
    if (!vocabularyTerms().empty()) rebuildVocabularyBias();
}

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

mlrt::ModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

std::optional<fs::path> StreamingNemotronMultilingualAsrManager::modelDirectory() const {
    std::lock_guard lock(mutex_);
    return modelDirectory_;
}

std::shared_ptr<const NemotronMultilingualModels> StreamingNemotronMultilingualAsrManager::models() const {
    std::lock_guard lock(mutex_);
    return models_;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    std::lock_guard lock(mutex_);
    return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool on) {
    std::lock_guard lock(mutex_);
    appendTerminalPunctuation_ = on;
}

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// The new prompt id counts from the next chunk taken; a chunk already being decoded keeps the id
// it copied. Seeding happens after the lock is released because applyForcedPrefixIfNeeded() locks
// mutex_ itself, and its failure is logged without undoing the new language.
void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& language) {
    bool forced = false;
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = config_.promptId(language);
        currentPromptId_ = static_cast<std::int32_t>(id);
        currentLanguageCode_ = language;
        forced = useForcedPrefix_;
    }
    logger_.info("Prompt id set to " + std::to_string(id) + " for language " + language.value_or("auto"));
    if (!forced) return;
    try {
        applyForcedPrefixIfNeeded();
    } catch (const std::exception& error) {
        logger_.error(std::string("Forced prefix seeding failed: ") + error.what());
    }
}

// Switching off only stops later seeding; a decoder state that was already seeded stays as it is
// until the stream is renewed.
void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool on) {
    {
        std::lock_guard lock(mutex_);
        useForcedPrefix_ = on;
    }
    logger_.info(std::string("Forced prefix ") + (on ? "enabled" : "disabled"));
    if (!on) return;
    try {
        applyForcedPrefixIfNeeded();
    } catch (const std::exception& error) {
        logger_.error(std::string("Forced prefix seeding failed: ") + error.what());
    }
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    std::lock_guard lock(mutex_);
    return useForcedPrefix_;
}

// Changes the prompt alone. The stored language code, which the forced prefix uses, is not
// touched.
void StreamingNemotronMultilingualAsrManager::setPromptId(std::int32_t id) {
    std::lock_guard lock(mutex_);
    currentPromptId_ = id;
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    std::lock_guard lock(mutex_);
    return currentPromptId_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard lock(mutex_);
    return firstDetectedLanguage_;
}

// The caller must hold mutex_ and models_ must be set. Everything that can throw is built in
// locals first, so a failure leaves the old state, encoder state and prefetch in place together.
void StreamingNemotronMultilingualAsrManager::freshStreamStateLocked() {
    NemotronStreamState fresh = NemotronStreamState::initial(config_.geometry());
    std::shared_ptr<mlrt::State> encoderState;
    // Only an encoder whose description lists states gets a state object; for others encoderState_
    // is null, and that is what encoderIsStateful() reports.
    if (!models_->encoder->description().states.empty()) encoderState = models_->encoder->makeState();
    state_ = std::move(fresh);
    encoderState_ = std::move(encoderState);
    // A prefetch was computed as a continuation of the stream that ends here.
    prefetched_.reset();
}

// A null pointer removes the bias. A chunk in progress works on its own clone and is not affected
// by the exchange.
void StreamingNemotronMultilingualAsrManager::setVocabularyBias(std::unique_ptr<NemotronDecodeBias> bias) {
    std::lock_guard lock(mutex_);
    vocabularyBias_ = std::move(bias);
}

bool StreamingNemotronMultilingualAsrManager::hasVocabularyBias() const {
    std::lock_guard lock(mutex_);
    return vocabularyBias_ != nullptr;
}

// The caller must hold mutex_. state_ is tested too, since a stream without an initial state
// cannot decode even when the models are there.
void StreamingNemotronMultilingualAsrManager::requireReadyLocked(bool needTokenizer) const {
    if (!models_ || !models_->melExtractor.mel || !models_->hasDecodePath() || !state_)
        throw ASRError::notInitialized();
    if (needTokenizer && !models_->tokenizer) throw ASRError::notInitialized();
}

// Takes no StreamGuard, so audio can arrive while a chunk is being decoded. The offset is passed
// along because samples before it are already consumed but may still sit in the buffer.
void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
    const std::vector<float> converted = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    PendingAudio::append(audioBuffer_, converted, static_cast<std::size_t>(audioBufferOffset_));
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::PcmBuffer& buffer) {
    {
        // An early check that saves the conversion when nothing is loaded. The overload called
        // below checks again, since the models may be gone by then.
        std::lock_guard lock(mutex_);
        requireReadyLocked(false);
    }
    const std::vector<float> converted = audioConverter_.resampleBuffer(buffer);
    return process(std::span<const float>(converted));
}

// The guard is taken before appending, so concurrent callers have their samples added and decoded
// one call after another.
std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    StreamGuard guard(*this);
    {
        std::lock_guard lock(mutex_);
        requireReadyLocked(false);
        PendingAudio::append(audioBuffer_, samples, static_cast<std::size_t>(audioBufferOffset_));
    }
    drainCompleteChunks();
    return "";
}

// A skipped chunk counts as progress like a decoded one. The loop ends when less than a whole
// chunk is left or the stream was replaced during a decode.
void StreamingNemotronMultilingualAsrManager::drainCompleteChunks() {
    while (decodeNextChunk(false)) {}
}

// First half, under the lock: take the chunk, copy what the decode needs and ask the silence gate.
// Then decode without the lock, and store tokens, state and counters under it again. False means
// that there was no chunk to take or the result was dropped.
bool StreamingNemotronMultilingualAsrManager::decodeNextChunk(bool isFinal) {
    std::shared_ptr<const NemotronMultilingualModels> models;
    NemotronStreamState state;
    std::vector<float> chunk;
    std::vector<float> next;
    std::optional<NemotronMultilingualPrefetch> prefetched;
    std::shared_ptr<mlrt::State> encoderState;
    std::unique_ptr<NemotronDecodeBias> bias;
    const NemotronDecodeBias* biasBefore = nullptr;
    NemotronMultilingualChunkRequest request;
    std::uint64_t generation = 0;
    NemotronSilenceGate gateBefore;
    std::vector<NemotronBlankSpan> closedSpans;
    bool skipped = false;
    bool rescueActive = false;
    std::int64_t rescueStart = 0;
    {
        std::lock_guard lock(mutex_);
        requireReadyLocked(false);
        const auto count = static_cast<std::size_t>(models_->config.chunkSamples());
        const auto begin = audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_);
        const auto available = static_cast<std::size_t>(audioBuffer_.end() - begin);
        // The chunk is looked for and taken in one turn of the lock: a reset
        // in between would have a chunk of nothing decoded into the new
        // stream, and the offset moved past the new stream's audio.
        if (available == 0 || (!isFinal && available < count)) return false;
        chunk.assign(begin, begin + static_cast<std::ptrdiff_t>(std::min(count, available)));
        // Fills a final short chunk with zeros; a whole chunk already has this length.
        chunk.resize(count, 0.0f);
        // The following chunk, when it is already here whole, is encoded
        // beside this one.
        if (available >= 2 * count)
            next.assign(begin + static_cast<std::ptrdiff_t>(count), begin + static_cast<std::ptrdiff_t>(2 * count));
        models = models_;
        state = *state_;
        prefetched = prefetched_;
        encoderState = encoderState_;
        // The decode advances the clone's match state, so a failed or dropped chunk leaves the
        // installed bias where it was. The raw pointer beside it serves only for an identity
        // comparison later.
        if (vocabularyBias_) bias = vocabularyBias_->clone();
        biasBefore = vocabularyBias_.get();
        request.promptId = currentPromptId_;
        request.prefetchRmsThreshold = silenceGate_.settings().rmsThreshold;
        generation = generation_;
        // Counts every chunk taken, including skipped ones and repeated attempts after a failure.
        // processedChunks_ counts only those whose result was stored.
        ++chunkCount_;
        // A skipped chunk only moves the stream's clock on: no model runs,
        // and caches, decoder state and transcript stay as they were.
        gateBefore = silenceGate_;
        rescueActive = rescueActiveLocked();
        // The tracker is told where this chunk begins, so the cursor's value is kept before it
        // moves on.
        rescueStart = rescueFrameCursor_;
        if (silenceGate_.decide(chunk) == NemotronSilenceGate::Decision::skip) {
            // The division turns samples into encoder frames, keeping later token times aligned
            // with the audio: a skipped chunk of 35840 samples moves the base by 28.
            state_->absoluteFrameBase += static_cast<std::int64_t>(chunk.size()) / 1280;
            prefetched_.reset();  // it was made for the audio skipped here
            advanceOffsetLocked();
            // Span tracking follows stream time through skipped chunks too.
            if (rescueActive) {
                rescueFrameCursor_ += static_cast<std::int64_t>(chunk.size()) / NemotronBlankSpanTracker::kWindow;
                closedSpans = spanTracker_.feed(chunk, rescueStart);
            }
            skipped = true;
        }
    }
    // Rescue work runs without the lock. Returning true keeps the drain loop going past silence.
    if (skipped) {
        rescueSpans(std::move(closedSpans), generation);
        return true;
    }
    request.switches = switches_.value_or(NemotronChunkSwitches::fromEnvironment());
    request.samples = chunk;
    // The request refers to the locals of this function through a span and raw pointers, so they
    // must outlive the decode call. A null pointer stands for no prefetch, no encoder state or no
    // bias.
    if (!next.empty()) request.next = std::span<const float>(next);
    request.prefetched = prefetched ? &*prefetched : nullptr;
    request.encoderState = encoderState.get();
    request.bias = bias.get();
    request.prefetchWorker = &prefetchWorker_;
    NemotronMultilingualChunkResult result;
    try {
        result = decodeNemotronMultilingualChunk(*models, state, request);
    } catch (...) {
        // The chunk stays pending; its retry must meet the gate as it was.
        std::lock_guard lock(mutex_);
        // The gate was consulted before the decode, and repeating the chunk would count it twice.
        // After a reset or load the saved copy belongs to an older stream and is not put back.
        if (generation == generation_) silenceGate_ = gateBefore;
        throw;
    }

    PartialCallback callback;
    std::string transcript;
    {
        std::lock_guard lock(mutex_);
        // The stream was replaced while this chunk was decoded, so tokens, state and offset no
        // longer fit. Returning false ends the drain loop as well.
        if (generation != generation_) return false;
        const auto& tokenizer = *models->tokenizer;
        for (std::size_t i = 0; i < result.tokenIds.size(); ++i) {
            const std::int64_t id = result.tokenIds[i];
            accumulatedTokenIds_.push_back(id);
            // Language tags stay in the id list, where the tokenizer's decode can see them, but
            // get no timing; the timings can therefore be fewer than the ids. The first tag of a
            // stream decides the detected language and later tags do not change it.
            if (tokenizer.isLanguageTag(id)) {
                if (!firstDetectedLanguage_)
                    if (auto piece = tokenizer.rawToken(id))
                        firstDetectedLanguage_ = NemotronMultilingualTokenizer::stripAngleBrackets(*piece);
                continue;
            }
            // The frame number is scaled to seconds, and each token covers one frame.
            const double start = static_cast<double>(result.tokenFrames[i]) * kNemotronSecondsPerFrame;
            accumulatedTokenTimings_.push_back(
                TokenTiming{tokenizer.rawToken(id).value_or(""), id, start, start + kNemotronSecondsPerFrame, 1.0f});
        }
        state_ = std::move(result.next);
        prefetched_ = std::move(result.prefetched);
        // The bias's match state moves on only when no other bias was
        // installed meanwhile.
        if (vocabularyBias_ && vocabularyBias_.get() == biasBefore && result.bias)
            vocabularyBias_ = std::move(result.bias);
        lastDecodePath_ = result.path;
        lastEncoderRoute_ = result.encoderRoute;
        prepNanos_ += result.prepNanos;
        encNanos_ += result.encNanos;
        decNanos_ += result.decNanos;
        speculativeCounts_.windowsTotal += result.speculative.windowsTotal;
        speculativeCounts_.windowsAllBlank += result.speculative.windowsAllBlank;
        speculativeCounts_.windowsHitNonBlank += result.speculative.windowsHitNonBlank;

        ++processedChunks_;
        audioBufferOffset_ += config_.chunkSamples();
        // The offset grows by one chunk at a time and must exceed the limit, so the erase comes
        // with chunk compactionChunks + 1. The length is capped because a padded final chunk can
        // move the offset beyond the end of the buffer.
        if (audioBufferOffset_ > compactionChunks * config_.chunkSamples()) {
            audioBuffer_.erase(audioBuffer_.begin(),
                               audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                          audioBufferOffset_, audioBuffer_.size())));
            audioBufferOffset_ = 0;
        }
        if (!result.tokenIds.empty() && partialCallback_) {
            callback = partialCallback_;
            // The whole transcript since the last finish or reset is decoded, so the callback
            // receives the running text and not just the new part.
            transcript = models->tokenizer->decode(accumulatedTokenIds_).text;
        }
        // The tracker is fed only once the result is accepted. Feeding it before the decode would
        // count the audio twice when a failed chunk is retried. The flag and start position are
        // those read when the chunk was taken.
        if (rescueActive) {
            rescueFrameCursor_ += static_cast<std::int64_t>(chunk.size()) / NemotronBlankSpanTracker::kWindow;
            closedSpans = spanTracker_.feed(chunk, rescueStart);
        }
    }
    // Outside the lock: logging may block, and the callback may read the
    // recogniser.
    if (result.prefetchError)
        logger_.warning("Next-chunk prefetch failed; the chunk runs its own encoder: " + *result.prefetchError);
    if (callback) callback(transcript);
    rescueSpans(std::move(closedSpans), generation);
    return true;
}

// The caller must hold mutex_. Used for skipped chunks; decoded chunks do the same steps where
// their result is stored.
void StreamingNemotronMultilingualAsrManager::advanceOffsetLocked() {
    audioBufferOffset_ += config_.chunkSamples();
    // Consumed samples are dropped only now and then, so each sample moves a
    // bounded number of times.
    if (audioBufferOffset_ > compactionChunks * config_.chunkSamples()) {
        const auto consumed = std::min<std::size_t>(static_cast<std::size_t>(audioBufferOffset_), audioBuffer_.size());
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
        audioBufferOffset_ = 0;
    }
}

std::string StreamingNemotronMultilingualAsrManager::finish() { return finishWithTokenTimings().text; }

// Holds the stream for the whole sequence: drain, padded rest, open span, then text. The order
// matters because each step may still add tokens, and the text is built from all of them.
StreamingNemotronMultilingualAsrManager::FinishResult
StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
    StreamGuard guard(*this);
    {
        std::lock_guard lock(mutex_);
        requireReadyLocked(true);
    }
    // Every complete chunk first, then the rest padded to one chunk: no
    // buffered audio is dropped.
    drainCompleteChunks();
    // The padded chunk moves the offset on by a full chunk, past the samples that were really
    // there. With 10000 samples left and a chunk of 35840, the offset would end 25840 beyond the
    // buffer, so both are set back together.
    if (decodeNextChunk(true)) {
        std::lock_guard lock(mutex_);
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
    }
    // A span still open at the end is examined before the text is built.
    std::optional<NemotronBlankSpan> open;
    std::uint64_t openGeneration = 0;
    {
        // The span and the generation are read in one turn of the lock, so the span is examined
        // under the number of the stream it came from.
        std::lock_guard lock(mutex_);
        if (rescueActiveLocked()) open = spanTracker_.close();
        openGeneration = generation_;
    }
    if (open) rescueSpans({std::move(*open)}, openGeneration);
    std::lock_guard lock(mutex_);
    // The lock was released during decoding and rescue, so a cleanup() may have removed the models
    // since the first check.
    requireReadyLocked(true);
    const NemotronMultilingualDecoded decoded = models_->tokenizer->decode(accumulatedTokenIds_);
    // Falls back on the language found by decoding the text, but only if no tag has set one
    // already.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    // The token count includes language tags. The language and the chunk count run on over several
    // utterances until reset() clears them.
    lastFinish_ =
        DecodeStats{static_cast<std::int64_t>(accumulatedTokenIds_.size()), firstDetectedLanguage_, processedChunks_};
    lastFinishTokenTimings_ = accumulatedTokenTimings_;
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    // The next utterance starts with an empty transcript, so a half-matched term must not be
    // continued into it. Decoder and encoder state are kept.
    if (vocabularyBias_) vocabularyBias_->resetMatchState();
    std::string text = decoded.text;
    if (appendTerminalPunctuation_) text = tidyTerminalPunctuation(text, lastFinish_.detectedLanguage);
    return FinishResult{std::move(text), lastFinishTokenTimings_};
}

// Not const, because decoding may supply the detected language when none is known yet. The caller
// must hold mutex_.
std::string StreamingNemotronMultilingualAsrManager::transcriptLocked() {
    if (!models_ || !models_->tokenizer) return "";
    const NemotronMultilingualDecoded decoded = models_->tokenizer->decode(accumulatedTokenIds_);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    return decoded.text;
}

std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    return transcriptLocked();
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimings_;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    std::lock_guard lock(mutex_);
    return lastFinish_;
}

// Renews the model state alone: pending audio, tokens and counters stay. Without models there is
// nothing to build a state from, so what is left is dropped and the generation stays as it was.
void StreamingNemotronMultilingualAsrManager::resetStates() {
    std::lock_guard lock(mutex_);
    if (!models_) {
        state_.reset();
        encoderState_.reset();
        prefetched_.reset();
        return;
    }
    // Raised before the new state is built, so a chunk in progress is dropped even if building
    // fails.
    ++generation_;
    freshStreamStateLocked();
}

// Clears the stream's data in one locked block, then renews the model state, then seeds the
// language prefix. The seeding must come last because resetStates() would overwrite the seeded
// state. Both later steps lock mutex_ themselves and log their failures instead of throwing. The
// total chunk count and the accumulated run times are not cleared.
void StreamingNemotronMultilingualAsrManager::reset() {
    bool forced = false;
    {
        std::lock_guard lock(mutex_);
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
        accumulatedTokenIds_.clear();
        accumulatedTokenTimings_.clear();
        lastFinishTokenTimings_.clear();
        processedChunks_ = 0;
        firstDetectedLanguage_.reset();
        spanTracker_.reset();
        rescueFrameCursor_ = 0;
        detectedBlankSpanCount_ = 0;
        blankRescueCount_ = 0;
        if (vocabularyBias_) vocabularyBias_->resetMatchState();
        ++generation_;
        forced = useForcedPrefix_;
    }
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
    if (!forced) return;
    try {
        applyForcedPrefixIfNeeded();
    } catch (const std::exception& error) {
        logger_.error(std::string("Forced prefix seeding failed: ") + error.what());
    }
}

// Puts the decoder in the state it has after emitting the chosen language's tag, so that decoding
// starts out in that language. The decoder runs on a copy of the state without the lock, following
// the same copy, compute and store pattern as a chunk.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
    std::shared_ptr<const NemotronMultilingualModels> models;
    NemotronStreamState state;
    std::string code;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Returns silently when any ingredient is missing. This lets the callers ask for seeding
        // without first checking whether a language is set or models are loaded.
        if (!useForcedPrefix_ || !currentLanguageCode_ || !models_ || !models_->tokenizer || !models_->decoder ||
            !state_)
            return;
        models = models_;
        state = *state_;
        code = *currentLanguageCode_;
        generation = generation_;
    }
    const auto tag = models->tokenizer->langTagTokenId(code);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
        return;
    }
    const auto seeded = seedWithLanguageTag(*models, state, *tag);
    if (!seeded) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;  // a newer stream began meanwhile
        state_ = *seeded;
        // The seeded code counts as detected unless a language is already known, so later tags
        // from the decoder do not replace it.
        if (!firstDetectedLanguage_) firstDetectedLanguage_ = code;
        // A chunk that is being decoded started from the unseeded state. Raising the generation
        // drops its result, which would otherwise overwrite the seed; its samples stay pending.
        ++generation_;
    }
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " + code);
}

// reset() takes mutex_ itself and so has to run before the lock below. The second change of
// generation covers a chunk taken between the two steps.
void StreamingNemotronMultilingualAsrManager::cleanup() noexcept {
    reset();
    {
        std::lock_guard lock(mutex_);
        // Models, options, tokenizer and buffers go together.
        models_.reset();
        state_.reset();
        encoderState_.reset();
        prefetched_.reset();
        ++generation_;
    }
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

// Capitalises the first character and ends the text with a mark if it has none: "hello world"
// becomes "Hello world.", and "ready?" becomes "Ready?". Surrounding whitespace is removed, except
// that text made up of nothing else is returned unchanged.
std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(
    const std::string& text, const std::optional<std::string>& language) {
    const std::string trimmed = base::text::trimmed(text);
    if (trimmed.empty()) return text;
    // The first user-perceived character, which may span several bytes and
    // scalars, is upper-cased as a whole.
    const auto characters = base::text::graphemes(trimmed);
    const std::string first(characters.front());
    // Sizes are in bytes, so the rest begins right after the original first character, whatever
    // length its upper-case form has.
    std::string result = base::text::uppercased(first) + trimmed.substr(first.size());
    // Besides the ASCII marks these are the ideographic full stop, the full-width exclamation and
    // question marks and the ellipsis, so text in either style is not given a second mark.
    static constexpr std::string_view marks[] = {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"};
    for (std::string_view mark : marks)
        if (result.ends_with(mark)) return result;
    // A prefix comparison, so regional codes such as "zh-CN" or "ja-JP" match too. Other
    // languages, and an unknown one, get the ASCII full stop.
    const bool cjk = language && (language->starts_with("zh") || language->starts_with("ja"));
    return result + (cjk ? "\u3002" : ".");
}

std::int64_t StreamingNemotronMultilingualAsrManager::chunkCount() const {
    std::lock_guard lock(mutex_);
    return chunkCount_;
}

std::int64_t StreamingNemotronMultilingualAsrManager::vadSkipCount() const {
    std::lock_guard lock(mutex_);
    return silenceGate_.skipCount();
}

std::int64_t StreamingNemotronMultilingualAsrManager::vadConsecutiveLowChunks() const {
    std::lock_guard lock(mutex_);
    return silenceGate_.consecutiveLowChunks();
}

std::int64_t StreamingNemotronMultilingualAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

// Leaves out samples that are consumed but not yet erased: a buffer of 100000 with an offset of
// 71680 has 28320 pending.
std::size_t StreamingNemotronMultilingualAsrManager::pendingSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size() - static_cast<std::size_t>(audioBufferOffset_);
}

std::optional<NemotronStreamState> StreamingNemotronMultilingualAsrManager::streamState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<NemotronMultilingualDecodePath> StreamingNemotronMultilingualAsrManager::lastDecodePath() const {
    std::lock_guard lock(mutex_);
    return lastDecodePath_;
}

}  // namespace ossavin

namespace ossavin {

std::optional<NemotronEncoderRoute> StreamingNemotronMultilingualAsrManager::lastEncoderRoute() const {
    std::lock_guard lock(mutex_);
    return lastEncoderRoute_;
}

bool StreamingNemotronMultilingualAsrManager::hasPrefetchedChunk() const {
    std::lock_guard lock(mutex_);
    return prefetched_.has_value();
}

bool StreamingNemotronMultilingualAsrManager::encoderIsStateful() const {
    std::lock_guard lock(mutex_);
    return encoderState_ != nullptr;
}

// The shared pointer keeps the state object alive if the stream is reset meanwhile. Each buffer is
// copied into a new array, so the returned values do not change with later predictions. The result
// is empty for an encoder without state.
std::vector<mlrt::MultiArray> StreamingNemotronMultilingualAsrManager::encoderStateValues() const {
    std::shared_ptr<mlrt::State> state;
    {
        std::lock_guard lock(mutex_);
        state = encoderState_;
    }
    std::vector<mlrt::MultiArray> values;
    if (!state) return values;
    for (const auto& name : state->names())
        state->withMultiArray(name, [&](mlrt::MultiArray& buffer) {
            mlrt::MultiArray copy(buffer.shape(), buffer.dataType());
            copy.copyFrom(buffer);
            values.push_back(std::move(copy));
        });
    return values;
}

// This total and the two below grow only when a chunk's result is stored; skipped, failed and
// dropped chunks add nothing.
std::uint64_t StreamingNemotronMultilingualAsrManager::prepNanos() const {
    std::lock_guard lock(mutex_);
    return prepNanos_;
}

std::uint64_t StreamingNemotronMultilingualAsrManager::encNanos() const {
    std::lock_guard lock(mutex_);
    return encNanos_;
}

std::uint64_t StreamingNemotronMultilingualAsrManager::decNanos() const {
    std::lock_guard lock(mutex_);
    return decNanos_;
}

NemotronSpeculativeCounts StreamingNemotronMultilingualAsrManager::speculativeCounts() const {
    std::lock_guard lock(mutex_);
    return speculativeCounts_;
}

}  // namespace ossavin
