/*
 * Gathers samples under mutex_ and works them off window by window. Models must be loaded first,
 * since processBufferedAudio() and finish() throw without them. Both take the processing turn,
 * note the stream's generation and loop over processNextWindow(), which locks to plan and copy a
 * window, again to commit its frames and again to store its tokens, with the encoder and the
 * decoder running in between. The generation is compared under each of these locks, so reset() and
 * cleanup() need not wait for a window in flight. Plans count samples from the stream start, and
 * samplesGlobalStart_ maps them onto the trimmed buffer.
 */
#include "ossavin/unified/streaming_unified_asr_manager.h"

#include <algorithm>
#include <utility>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/processing_turn.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/repo.h"
#include "ossavin/unified/unified_encoder_run.h"
#include "ossavin/unified/unified_model_set.h"

namespace ossavin {

namespace fs = std::filesystem;

// Held through one shared pointer, so a window in flight keeps its models alive while cleanup() or
// a new load lets go of them.
struct StreamingUnifiedAsrManager::Models {
    UnifiedModelSet set;
    UnifiedMelExtractor melExtractor;
};

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<mlrt::ModelConfiguration> configuration,
                                                       const UnifiedConfig& config,
                                                       UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      mlConfiguration_(configuration.value_or(defaultConfiguration())) {
    config_.validate();
    windower_.config = config_;
}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

mlrt::ModelConfiguration StreamingUnifiedAsrManager::defaultConfiguration() {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

mlrt::ModelConfiguration StreamingUnifiedAsrManager::encoderConfiguration(const mlrt::ModelConfiguration& configuration,
                                                                          UnifiedEncoderPrecision precision) {
    return unifiedEncoderConfiguration(configuration, precision);
}

std::string StreamingUnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

mlrt::ModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

bool StreamingUnifiedAsrManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_ != nullptr;
}

std::size_t StreamingUnifiedAsrManager::pendingSampleCount() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

void StreamingUnifiedAsrManager::loadModels(const fs::path& folder) {
    logger_.info("Loading Parakeet Unified models from " + folder.string() + "...");
    // The configuration is copied under the lock and the files are loaded without it, so audio can
    // still be appended during a long load.
    const mlrt::ModelConfiguration configuration = mlConfiguration();
    // Everything is built first and swapped in at once, so a failure leaves
    // the previous models (or none) in place rather than a mix of two sets.
    auto models = std::make_shared<Models>();
    models->set = UnifiedModelSet::load(
        folder, ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
        configuration, encoderPrecision_, logger_);
    models->melExtractor = UnifiedMelExtractor::make(config_.melFeatures, config_.windowSamples());
    auto decoder = std::make_shared<UnifiedRnntDecoder>(models->set.decoder, models->set.jointDecision, config_);
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
        rnntDecoder_ = std::move(decoder);
    }
    logger_.info("Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

void StreamingUnifiedAsrManager::loadModels(const DownloadContext& context, const std::optional<fs::path>& modelsRoot,
                                            const std::optional<mlrt::ModelConfiguration>& configuration,
                                            const DownloadProgressHandler& progressHandler) {
    // Stored before loading because the folder overload called below reads mlConfiguration_. It
    // stays in force for later loads that pass none.
    if (configuration) {
        std::lock_guard lock(mutex_);
        mlConfiguration_ = *configuration;
    }
    const fs::path root = modelsRoot.value_or(context.modelsRoot);
    // The encoder name is built from the same precision and context suffix as in the folder
    // overload, so the file asked for here is the file opened there.
    const std::set<std::string> required = {
        ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
        std::string(ModelNames::ParakeetUnified::decoderFile),
        std::string(ModelNames::ParakeetUnified::jointDecisionFile),
        std::string(ModelNames::ParakeetUnified::vocab),
    };
    const std::optional<std::string> variant =
        encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt;
    ModelHub::loadWithRecovery(context, Repo::parakeetUnified, root, required, variant, DownloadConfig{},
                               progressHandler, [&] {
                                   loadModels(root / UnifiedModelFolder::folderName);
                                   return true;
                               });
}

void StreamingUnifiedAsrManager::loadModels() { loadModels(DownloadContext::standard(), std::nullopt); }

void StreamingUnifiedAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
    std::vector<float> converted = audioConverter_.resampleBuffer(buffer);
    appendSamples(converted);
}

void StreamingUnifiedAsrManager::appendSamples(std::span<const float> samples) {
    bool warn = false;
    {
        std::lock_guard lock(mutex_);
        if (windower_.finalFlushEmitted) {
            // The stream is finished; keeping the audio would only grow the
            // buffer without bound, since nothing decodes it before reset().
            warn = !warnedAfterFinish_;
            warnedAfterFinish_ = true;
        } else {
            samples_.insert(samples_.end(), samples.begin(), samples.end());
            // Rescoring needs a second copy with its own start offset, because trimSamplesLocked()
            // drops samples from samples_ without regard to the segment still waiting.
            if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), samples.begin(), samples.end());
        }
    }
    if (warn) logger_.warning("Audio appended after finish() is dropped until reset()");
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
    ProcessingTurn guard(mutex_, idle_, processing_);
    // The generation is read only once the turn is held. A call that waited through a reset()
    // therefore works on the new stream instead of stopping at once with an outdated number.
    runWindows(currentStream(), false);
}

std::string StreamingUnifiedAsrManager::finish() {
    ProcessingTurn guard(mutex_, idle_, processing_);
    runWindows(currentStream(), true);
    std::lock_guard lock(mutex_);
    // After a reset during the run this is the new stream's text: none yet,
    // since nothing decodes it while this call holds the turn.
    return currentTranscriptLocked();
}

std::uint64_t StreamingUnifiedAsrManager::currentStream() const {
    std::lock_guard lock(mutex_);
    if (!models_) throw ASRError::notInitialized();
    return generation_;
}

void StreamingUnifiedAsrManager::runWindows(std::uint64_t stream, bool isFinal) {
    // Runs until no window is ready, so one call catches up after several appended buffers.
    // Rescoring follows the loop to see all the tokens it stored, and a final run forces it.
    while (processNextWindow(stream, isFinal)) {}
    maybeRescoreSegment(stream, isFinal);
}

bool StreamingUnifiedAsrManager::processNextWindow(std::uint64_t stream, bool isFinal) {
    std::shared_ptr<const Models> models;
    WindowStageObserver observer;
    // Always a full window long. When the plan covers fewer samples the rest stays zero, and
    // validCount below tells the encoder run how many are real.
    std::vector<float> window(static_cast<std::size_t>(config_.windowSamples()), 0.0f);
    UnifiedStreamingWindower::WindowPlan plan;
    {
        std::lock_guard lock(mutex_);
        // The window is planned and its samples taken in one turn of the
        // lock: a reset in between would have the old stream's plan read from
        // the new stream's audio and committed to its windower. A run whose
        // stream was reset stops here too, so an old finish never flushes the
        // new stream as final.
        if (generation_ != stream) return false;
        // The first argument is the number of samples kept since the stream began, trimmed ones
        // included, so trimming never makes the stream look shorter to the windower.
        auto next = windower_.nextWindow(samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size()), isFinal);
        if (!next) return false;
        plan = *next;
        // For example, with samplesGlobalStart_ at 2000, a plan from 2400 to 5400 reads samples_
        // from 400 up to 3400.
        const std::int64_t localStart = plan.startSample - samplesGlobalStart_;
        const std::int64_t localEnd = plan.endSample - samplesGlobalStart_;
        if (localStart < 0 || localEnd > static_cast<std::int64_t>(samples_.size()))
            throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
        std::copy(samples_.begin() + localStart, samples_.begin() + localEnd, window.begin());
        // Must follow the copy: trimming moves the front of samples_, from which localStart and
        // localEnd are measured.
        trimSamplesLocked();
        models = models_;
        observer = windowStageObserver_;
    }
    const std::int64_t validCount = plan.endSample - plan.startSample;
    UnifiedEncoderOutput encoded = runUnifiedEncoder(*models->set.encoder, models->melExtractor, window, validCount);
    if (observer) observer(WindowStage::encoded);

    std::shared_ptr<UnifiedRnntDecoder> decoder;
    UnifiedStreamingWindower::CommitRange range;
    {
        std::lock_guard lock(mutex_);
        // The stream may have been reset while the encoder ran unlocked. Leaving before commit()
        // keeps these frames out of the new stream's windower.
        if (generation_ != stream) return false;
        auto commit = windower_.commit(plan, encoded.validFrames);
        // A window that commits no frames does not end the run; true sends runWindows() on to the
        // next one.
        if (!commit) return true;
        range = *commit;
        decoder = rnntDecoder_;
    }
    if (range.resumed)
        logger_.warning("Frames before " + std::to_string(plan.startFrame) +
                        " were never decoded; resuming at the window's first frame");
    if (!decoder) return true;
    auto emissions = decoder->decode(encoded.encoder, range.from, range.to, plan.startFrame);
    if (observer) observer(WindowStage::decoded);

    PartialTranscriptCallback callback;
    std::string transcript;
    {
        std::lock_guard lock(mutex_);
        if (generation_ != stream) return false;
        storeEmissionsLocked(emissions, *models->set.tokenizer);
        if (emissions.empty() || !partialCallback_) return true;
        callback = partialCallback_;
        transcript = currentTranscriptLocked();
    }
    // Called without the mutex, so the callback may read the transcript or reset the stream. The
    // turn is still held, so calling processBufferedAudio() or finish() from it would wait on
    // itself.
    callback(transcript);
    return true;
}

void StreamingUnifiedAsrManager::storeEmissionsLocked(const std::vector<UnifiedRnntDecoder::Emission>& emissions,
                                                      const Tokenizer& tokenizer) {
    // With 1280-sample frames at 16000 Hz, for instance, a frame lasts 0.08 s and a token at frame
    // 10 runs from 0.80 to 0.88 s.
    const double secondsPerFrame = static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
    for (const auto& emission : emissions) {
        auto piece = tokenizer.piece(emission.token);
        if (!piece) continue;
        std::string text = Tokenizer::replaceWordBoundaries(*piece);
        const double start = secondsPerFrame * static_cast<double>(emission.frame);
        TokenTiming timing{text, emission.token, start, start + secondsPerFrame, emission.prob};
        auto append = [&](std::vector<TokenTiming>& list) {
            // Timings in a list must not overlap, so the previous token is cut where this one
            // starts, but never before its own start. Two tokens at frame 10 leave the first with
            // zero length. A token already consumed is no longer in the list and keeps its end.
            if (!list.empty() && start < list.back().endTime)
                list.back().endTime = std::max(start, list.back().startTime);
            list.push_back(timing);
        };
        append(pendingTokenTimings_);
        // With boosting on, the text is assembled from vocabTimings_ once needed, so the plain
        // cache is left alone.
        if (vocabularyBoosting_)
            append(vocabTimings_);
        else
            transcriptCache_ += text;
    }
}

void StreamingUnifiedAsrManager::trimSamplesLocked() {
    // Keeps one full window of samples behind the consumed position. With 5000 consumed, a window
    // of 3000 and the buffer starting at 500, the first 1500 samples go and the start becomes
    // 2000. Early in a stream keepFrom is not above the start and nothing is dropped.
    const std::int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
    if (samplesGlobalStart_ < keepFrom &&
        static_cast<std::int64_t>(samples_.size()) >= keepFrom - samplesGlobalStart_) {
        samples_.erase(samples_.begin(), samples_.begin() + (keepFrom - samplesGlobalStart_));
        samplesGlobalStart_ = keepFrom;
    }
}

std::string StreamingUnifiedAsrManager::currentTranscriptLocked() const {
    if (!vocabularyBoosting_) return Tokenizer::trimHorizontalSpace(transcriptCache_);
    // Rescored text comes first, followed by the tokens still waiting for rescoring, so the
    // partial transcript does not lag behind the decoder.
    std::string text = rescoredTranscript_;
    for (const auto& timing : vocabTimings_) text += timing.token;
    return Tokenizer::trimHorizontalSpace(std::move(text));
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return currentTranscriptLocked();
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingUnifiedAsrManager::setWindowStageObserver(WindowStageObserver observer) {
    std::lock_guard lock(mutex_);
    windowStageObserver_ = std::move(observer);
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    std::lock_guard lock(mutex_);
    return std::exchange(pendingTokenTimings_, {});
}

// Drains the same list as consumeTokenTimings(), so timings fetched through one are not returned
// by the other.
std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
    return buildWordTimings(consumeTokenTimings());
}

// The caller must hold mutex_. Buffer, start offset and windower go back together, since plans are
// measured against all three. The new generation number is what makes a running call stop.
// Callback, observer, boosting session and configuration are kept for the next stream.
void StreamingUnifiedAsrManager::resetLocked() {
    samples_.clear();
    samplesGlobalStart_ = 0;
    windower_.reset();
    transcriptCache_.clear();
    pendingTokenTimings_.clear();
    rescoredTranscript_.clear();
    vocabTimings_.clear();
    vocabAudio_.clear();
    vocabAudioGlobalStart_ = 0;
    warnedAfterFinish_ = false;
    ++generation_;
}

void StreamingUnifiedAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetLocked();
    // A new decoder rather than resetting the old one: a window still in
    // flight keeps the old object and cannot touch the new stream's history.
    if (models_)
        rnntDecoder_ = std::make_shared<UnifiedRnntDecoder>(models_->set.decoder, models_->set.jointDecision, config_);
}

void StreamingUnifiedAsrManager::cleanup() noexcept {
    {
        std::lock_guard lock(mutex_);
        resetLocked();
        // From here on processBufferedAudio() and finish() throw until models are loaded again.
        models_.reset();
        rnntDecoder_.reset();
    }
    logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

}  // namespace ossavin
