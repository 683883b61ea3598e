/*
 * Turns buffered audio into text one fixed-size chunk at a time. Samples are appended to one
 * pending buffer. decodeFrontChunk() copies the first chunk together with the stream state, runs
 * the networks on the copies without holding mutex_, then takes the lock again to store tokens,
 * timings and the next state. generation_ ties the two locked halves together: loads and resets
 * raise it, and a result made under an older value is dropped. Models must be loaded before
 * processing or finishing; finishing drains whole chunks, decodes the padded rest and hands over
 * the accumulated tokens.
 */
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"

#include <algorithm>
#include <set>
#include <utility>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/processing_turn.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names.h"

namespace ossavin {

namespace fs = std::filesystem;
namespace NemotronNames = ModelNames::NemotronStreaming;

namespace {

constexpr const char* kAllZeroProbeText =
    "Nemotron int8 encoder returned all-zero output on a load-time probe: the encoder model is damaged; "
    "re-download or update the encoder model.";

std::shared_ptr<const mlrt::Model> loadModel(const fs::path& folder, const mlrt::ModelConfiguration& configuration) {
    return mlrt::Model::load(folder, configuration);
}

}  // namespace

// Models and tokenizer travel as one bundle that becomes const once it is published in loaded_. A
// decode holds its own shared pointer to it, so a load or cleanup() in the meantime cannot free
// the networks it is running.
struct StreamingNemotronAsrManager::Loaded {
    NemotronModelSet models;
    std::shared_ptr<const Tokenizer> tokenizer;
};

StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<mlrt::ModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize), mlConfiguration_(configuration.value_or(defaultConfiguration())) {}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

mlrt::ModelConfiguration StreamingNemotronAsrManager::defaultConfiguration() {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// Reads config_, which cleanup() leaves alone, so the name still reports the last loaded geometry
// afterwards. A chunkMs of 1120 gives "Nemotron 0.6B (1120ms)".
std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard lock(mutex_);
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

mlrt::ModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

bool StreamingNemotronAsrManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return loaded_ != nullptr;
}

// False when nothing is loaded as well as when the folder had no fused network.
bool StreamingNemotronAsrManager::usesFusedDecoderJoint() const {
    std::lock_guard lock(mutex_);
    return loaded_ && loaded_->models.decoderJoint;
}

std::size_t StreamingNemotronAsrManager::pendingSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

std::int64_t StreamingNemotronAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::optional<NemotronStreamState> StreamingNemotronAsrManager::streamState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// All the slow work happens on a local bundle without mutex_, so the current stream stays usable
// while the new models are read. Any exception before the locked block at the end leaves the
// members untouched.
void StreamingNemotronAsrManager::loadModels(const fs::path& folder) {
    logger_.info("Loading Nemotron models from " + folder.string() + "...");
    const mlrt::ModelConfiguration configuration = mlConfiguration();
    // Everything is built first and swapped in at once, so a failed or
    // partial load never leaves models, geometry and state of two folders
    // mixed. A folder without metadata.json has the built-in geometry.
    auto loaded = std::make_shared<Loaded>();
    NemotronModelSet& models = loaded->models;
    const fs::path metadata = folder / NemotronNames::metadata;
    std::error_code ec;
    // The error_code overload does not throw: a folder that cannot be examined counts as having no
    // metadata, and the default configuration stays. The configuration must be settled first,
    // because the mel extractor and the initial state are built from it.
    if (fs::exists(metadata, ec)) {
        models.config = NemotronStreamingConfig::fromFile(metadata);
        logger_.info("Loaded config: " + std::to_string(models.config.chunkMs) + "ms chunks, " +
                     std::to_string(models.config.chunkMelFrames) + " mel frames");
    }
    models.melExtractor = NemotronMelExtractor::make(static_cast<int>(models.config.melFeatures));
    models.encoder = loadModel(folder / NemotronNames::encoderInt8File, configuration);
    models.decoder = loadModel(folder / NemotronNames::decoderFile, configuration);
    models.joint = loadModel(folder / NemotronNames::jointFile, configuration);
    // The fused network is optional. When the file is absent, decoderJoint stays empty and the
    // separate decoder and joint loaded above are what remains.
    if (fs::exists(folder / NemotronNames::decoderJointFile, ec)) {
        models.decoderJoint = loadModel(folder / NemotronNames::decoderJointFile, configuration);
        logger_.info("Loaded fused decoder_joint (B1) — merged inner-loop path enabled");
    }
    loaded->tokenizer = std::make_shared<Tokenizer>(folder / NemotronNames::tokenizer);

    // The probe needs a state shaped for this configuration, and the same state then becomes the
    // start of the new stream. An encoder that fails the probe throws here, before anything is
    // published.
    NemotronStreamState fresh = NemotronStreamState::initial(models.config);
    if (!nemotronEncoderProbe(models, fresh)) throw ASRError::encoderInstantiationFailed(kAllZeroProbeText);

    {
        // Bundle, configuration, buffer and state change under one lock, so no reader sees a
        // mixture. Raising the generation makes a chunk still being decoded with the previous
        // models drop its result.
        std::lock_guard lock(mutex_);
        config_ = models.config;
        loaded_ = std::move(loaded);
        audioBuffer_.clear();
        state_ = std::move(fresh);
        ++generation_;
    }
    logger_.info("Nemotron models loaded successfully (" + std::to_string(models.config.chunkMs) + "ms chunks).");
}

void StreamingNemotronAsrManager::loadModels(const DownloadContext& context, const std::optional<fs::path>& modelsRoot,
                                             const std::optional<mlrt::ModelConfiguration>& configuration,
                                             const DownloadProgressHandler& progressHandler) {
    // A given configuration replaces the stored one; loadModels(folder) below picks it up through
    // mlConfiguration(). The lock is released first because that call takes mutex_ itself.
    if (configuration) {
        std::lock_guard lock(mutex_);
        mlConfiguration_ = *configuration;
    }
    const fs::path root = modelsRoot.value_or(context.modelsRoot);
    // Without a requested chunk size the 2240 ms repository is used.
    const Repo repository = requestedChunkSize_ ? repo(*requestedChunkSize_) : Repo::nemotronStreaming2240;
    // Only files the recogniser cannot work without are listed. The metadata and the fused network
    // are left out because loadModels(folder) copes with their absence.
    const std::set<std::string> required = {
        std::string(NemotronNames::encoderInt8File), std::string(NemotronNames::decoderFile),
        std::string(NemotronNames::jointFile), std::string(NemotronNames::tokenizer)};
    ModelHub::loadWithRecovery(context, repository, root, required, std::nullopt, DownloadConfig{}, progressHandler,
                               [&] {
                                   loadModels(root / folderName(repository));
                                   return true;
                               });
}

void StreamingNemotronAsrManager::loadModels() { loadModels(DownloadContext::standard(), std::nullopt); }

// Resampling runs before the lock is taken, so a long buffer does not hold up readers or a decode
// that wants to store its result.
void StreamingNemotronAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
    std::vector<float> converted = audioConverter_.resampleBuffer(buffer);
    appendSamples(converted);
}

// Needs no processing turn: samples are added at the end, while a running decode has copied its
// chunk from the front and later erases only from the front.
void StreamingNemotronAsrManager::appendSamples(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    PendingAudio::append(audioBuffer_, samples);
}

// The caller must hold mutex_, since loaded_ may be replaced by another thread.
void StreamingNemotronAsrManager::requireModelsLocked(bool needTokenizer) const {
    if (!loaded_ || (needTokenizer && !loaded_->tokenizer)) throw ASRError::notInitialized();
}

// The models are checked after the turn is obtained, because a cleanup() may have happened while
// this call was waiting.
void StreamingNemotronAsrManager::processBufferedAudio() {
    ProcessingTurn guard(mutex_, idle_, processing_);
    {
        std::lock_guard lock(mutex_);
        requireModelsLocked(false);
    }
    drainCompleteChunks();
}

// Checking before appending means that a recogniser without models rejects the audio instead of
// buffering it.
std::string StreamingNemotronAsrManager::process(const platform::PcmBuffer& buffer) {
    {
        std::lock_guard lock(mutex_);
        requireModelsLocked(false);
    }
    appendAudio(buffer);
    processBufferedAudio();
    return "";
}

// Each successful pass removes one chunk, so the loop ends when less than a chunk is left: 80000
// pending samples at 35840 per chunk give two passes and leave 8320. It also ends when the stream
// was replaced during a decode; an exception passes through to the caller.
void StreamingNemotronAsrManager::drainCompleteChunks() {
    while (decodeFrontChunk(false)) {}
}

// Works in three steps: copy the inputs under the lock, decode without it, store under it again.
// True means that a chunk was stored and another may follow.
bool StreamingNemotronAsrManager::decodeFrontChunk(bool isFinal) {
    std::shared_ptr<const Loaded> loaded;
    NemotronStreamState state;
    std::vector<float> chunk;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        requireModelsLocked(false);
        // The chunk is looked for and taken in one turn of the lock: a reset
        // in between would have a chunk of nothing decoded into the new
        // stream, and its length cut from the new stream's audio.
        const auto count = static_cast<std::size_t>(loaded_->models.config.chunkSamples());
        if (audioBuffer_.empty() || (!isFinal && audioBuffer_.size() < count)) return false;
        // state_ is empty after a reset() that could not build a new one. Throwing here leaves the
        // samples in the buffer.
        if (!state_) throw ASRError::notInitialized();
        chunk.assign(audioBuffer_.begin(),
                     audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(count, audioBuffer_.size())));
        // Has an effect only for a final, shorter chunk, which is filled with zeros up to the full
        // length. With 10000 samples left and a chunk of 35840, 25840 zeros are added.
        chunk.resize(count, 0.0f);
        loaded = loaded_;
        state = *state_;
        generation = generation_;
    }
    NemotronChunkResult result = decodeNemotronChunk(loaded->models, state, chunk);

    PartialTranscriptCallback callback;
    std::string transcript;
    {
        std::lock_guard lock(mutex_);
        // The buffer and state now belong to another stream, so neither may be touched. Returning
        // false also stops the drain loop.
        if (generation != generation_) return false;
        // The erased length is capped because a padded chunk can be longer than the buffer it came
        // from.
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                            chunk.size(), audioBuffer_.size())));
        for (std::size_t i = 0; i < result.tokenIds.size(); ++i) {
            const std::int64_t id = result.tokenIds[i];
            // Token times are frame numbers scaled to seconds, and each token is given a span of
            // exactly one frame. An id without a piece gets an empty string.
            const double start = static_cast<double>(result.tokenFrames[i]) * kNemotronSecondsPerFrame;
            accumulatedTokenIds_.push_back(id);
            accumulatedTokenTimings_.push_back(TokenTiming{loaded->tokenizer->piece(id).value_or(""), id, start,
                                                           start + kNemotronSecondsPerFrame, 1.0f});
        }
        state_ = std::move(result.next);
        ++processedChunks_;
        // A chunk without tokens leaves the transcript as it was, so the callback is not bothered.
        // Otherwise callback and text are copied here and used after the lock is gone, since a
        // callback that calls getPartialTranscript() would lock mutex_ again.
        if (result.tokenIds.empty() || !partialCallback_) return true;
        callback = partialCallback_;
        transcript = transcriptLocked();
    }
    callback(transcript);
    return true;
}

// Decodes all ids gathered since the last finish or reset, not just the newest ones. The caller
// must hold mutex_.
std::string StreamingNemotronAsrManager::transcriptLocked() const {
    if (!loaded_ || !loaded_->tokenizer) return "";
    return loaded_->tokenizer->decode(std::span<const std::int64_t>(accumulatedTokenIds_));
}

std::string StreamingNemotronAsrManager::finish() { return finishWithTokenTimings().text; }

StreamingNemotronAsrManager::FinishResult StreamingNemotronAsrManager::finishWithTokenTimings() {
    ProcessingTurn guard(mutex_, idle_, processing_);
    {
        std::lock_guard lock(mutex_);
        requireModelsLocked(true);
    }
    // Complete chunks first (audio appended without processing), then the
    // remainder padded to one chunk: no buffered audio is dropped.
    drainCompleteChunks();
    decodeFrontChunk(true);
    std::lock_guard lock(mutex_);
    // Checked again because cleanup() may have run between the decode and this lock; the
    // transcript needs the tokenizer.
    requireModelsLocked(true);
    FinishResult result{transcriptLocked(), accumulatedTokenTimings_};
    lastFinishTokenTimings_ = accumulatedTokenTimings_;
    // Only the utterance's tokens are cleared. state_ and processedChunks_ carry on into the next
    // utterance.
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    return result;
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return transcriptLocked();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimings_;
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// The caller must hold mutex_ and deal with state_ itself: reset() builds a new one, cleanup()
// drops it. Raising the generation is what keeps a running decode from storing into the emptied
// stream.
void StreamingNemotronAsrManager::resetStreamLocked() {
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    ++generation_;
}

void StreamingNemotronAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetStreamLocked();
    try {
        state_ = NemotronStreamState::initial(config_);
    } catch (const std::exception& error) {
        // With no state the next decode throws notInitialized, rather than continuing new audio
        // from the old stream's state.
        state_.reset();
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

// A decode in progress keeps its bundle alive through its own pointer and drops its result on the
// changed generation, so this need not wait for it.
void StreamingNemotronAsrManager::cleanup() noexcept {
    {
        std::lock_guard lock(mutex_);
        resetStreamLocked();
        loaded_.reset();
        state_.reset();
    }
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

}  // namespace ossavin
