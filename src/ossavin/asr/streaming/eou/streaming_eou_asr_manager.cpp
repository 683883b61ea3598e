/*
 * Streams audio through the end-of-utterance models: samples collect in audioBuffer_, and
 * decodeFrontWindow turns the window at its front into mel features, encoder output and tokens. It
 * copies what it needs under mutex_, computes without the lock, then takes the lock again to
 * commit. generation_ ties the two halves together, so a window overtaken by reset, cleanup or a
 * new load is thrown away. A ProcessingTurn surrounds the decoding in processBufferedAudio and
 * finish. Models must be loaded before a window can be decoded.
 */
#include "ossavin/asr/streaming/eou/streaming_eou_asr_manager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "base/fs/files.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/encoder_cache_manager.h"
#include "ossavin/asr/streaming/nemotron_mel_extractor.h"
#include "ossavin/asr/streaming/pending_audio.h"
#include "ossavin/asr/streaming/processing_turn.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names.h"
#include "ossavin/asr/encoder_decoder/output_reading.h"

namespace ossavin {

namespace fs = std::filesystem;
namespace EouNames = ModelNames::ParakeetEOU;
using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

namespace {

constexpr std::string_view kFusedFile = "decoder_joint_decision_fused.mlmodelc";
constexpr std::int64_t kMelBands = 128;
// Largest time axis accepted from the encoder; decodeFrontWindow refuses a longer one.
constexpr std::int64_t kMaxEncoderFrames = 100'000;

std::string floatText(float value) {
    char buffer[32];
    // Writes the shortest text that reads back as the same float, independent of the locale.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc{} ? std::string(buffer, end) : "0";
}

}  // namespace

// The models of one load, held through a shared pointer. A window keeps its own reference, so
// cleanup or a reload during the window cannot free what it is using.
struct StreamingEouAsrManager::Loaded {
    std::shared_ptr<const mlrt::Model> encoder;
    std::shared_ptr<const mlrt::Model> decoder;
    std::shared_ptr<const mlrt::Model> joint;
    // Null unless loadModels found the fused file with the switch set; RnntDecoder then uses the
    // decoder and joint models instead.
    std::shared_ptr<const mlrt::Model> fused;
    std::shared_ptr<const Tokenizer> tokenizer;
    std::shared_ptr<AudioMelSpectrogram> mel;  // used by one window at a time
};

// The encoder caches and decoder state one window starts from.
struct StreamingEouAsrManager::StreamState {
    MultiArray preCache;
    MultiArray cacheLastChannel;
    MultiArray cacheLastTime;
    MultiArray cacheLastChannelLen;
    RnntDecoder decoder;

    static StreamState fresh(const Loaded& loaded, std::int64_t preCacheSize) {
        // Shapes in the order channel, time, length. They must fit the encoder, because
        // checkedCacheOutput later measures every returned cache against them.
        auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
        return StreamState{
            EncoderCacheManager::createZeroArray({1, kMelBands, preCacheSize}, MultiArrayDataType::Float32),
            std::move(caches.channel), std::move(caches.time), std::move(caches.len),
            RnntDecoder(loaded.decoder, loaded.joint, loaded.fused)};
    }
};

StreamingEouAsrManager::StreamingEouAsrManager(mlrt::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               std::int64_t eouDebounceMs, bool debugFeatures,
                                               std::optional<base::fs::Environment> environment)
    : chunkSize_(chunkSize),
      geometry_(geometry(chunkSize)),
      debugFeatures_(debugFeatures),
      environment_(environment.value_or(base::fs::Environment::process())),
      configuration_(std::move(configuration)),
      eouDebounceMs_(eouDebounceMs) {
    logger_.info("Initialized with chunk size: " + std::to_string(geometry_.durationMs) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(geometry_.durationMs) + "ms)";
}

mlrt::ModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(mutex_);
    return eouDetected_;
}

std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(mutex_);
    return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(std::int64_t milliseconds) {
    std::lock_guard lock(mutex_);
    eouDebounceMs_ = milliseconds;
}

std::size_t StreamingEouAsrManager::pendingSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

std::int64_t StreamingEouAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

bool StreamingEouAsrManager::usesFusedDecoder() const {
    std::lock_guard lock(mutex_);
    return loaded_ && loaded_->fused;
}

void StreamingEouAsrManager::loadModels(const fs::path& folder) {
    logger_.info("Loading models from " + folder.string() + "...");
    // Copied through the locking accessor, since the loading that follows takes long and runs
    // without mutex_.
    const mlrt::ModelConfiguration configuration = this->configuration();
    // Built completely before it replaces anything: a failed load keeps the
    // previous models (or none), never a mix.
    auto loaded = std::make_shared<Loaded>();
    loaded->encoder = mlrt::Model::load(folder / EouNames::encoderFile, configuration);
    loaded->decoder = mlrt::Model::load(folder / EouNames::decoderFile, configuration);
    loaded->joint = mlrt::Model::load(folder / EouNames::jointFile, configuration);
    loaded->tokenizer = std::make_shared<Tokenizer>(folder / EouNames::vocab);
    // Only the exact value "1" asks for the fused model. A missing file gives a warning and the
    // two-model path, but a file that exists and fails to load fails the whole load.
    if (environment_.value("OSSA_EOU_FUSED") == std::optional<std::string>("1")) {
        // With an error code exists does not throw, so a file system error counts as not found.
        std::error_code ec;
        if (fs::exists(folder / kFusedFile, ec)) {
            loaded->fused = mlrt::Model::load(folder / kFusedFile, configuration);
            logger_.info("OSSA_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            logger_.warning("OSSA_EOU_FUSED=1 set but " + std::string(kFusedFile) + " not found in " + folder.string() +
                            "; using reference decoder+joint path");
        }
    }
    loaded->mel = std::make_shared<AudioMelSpectrogram>(NemotronMelExtractor::options(static_cast<int>(kMelBands)));
    // The start state is also built before the lock, so an exception here changes no member.
    auto fresh = std::make_shared<StreamState>(StreamState::fresh(*loaded, geometry_.preCacheSize));
    {
        std::lock_guard lock(mutex_);
        loaded_ = std::move(loaded);
        state_ = std::move(fresh);
        audioBuffer_.clear();
        // A window still being decoded with the old models sees the changed number and drops its
        // result.
        ++generation_;
    }
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::loadModels(const DownloadContext& context, const std::optional<fs::path>& modelsRoot,
                                        const std::optional<mlrt::ModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
    // Stored before loading because the one-folder loadModels reads configuration_. It stays in
    // place even if the load then fails.
    if (configuration) {
        std::lock_guard lock(mutex_);
        configuration_ = *configuration;
    }
    const fs::path root = modelsRoot.value_or(context.modelsRoot / "parakeet-eou-streaming");
    const Repo repository = repo(chunkSize_);
    // The fused file is not listed, so its absence does not make the model set incomplete.
    const std::set<std::string> required = {std::string(EouNames::encoderFile), std::string(EouNames::decoderFile),
                                            std::string(EouNames::jointFile), std::string(EouNames::vocab)};
    ModelHub::loadWithRecovery(context, repository, root, required, std::nullopt, DownloadConfig{}, progressHandler,
                               [&] {
                                   loadModels(root / folderName(repository));
                                   // The models went into the members; true is merely a value for
                                   // the loader to return.
                                   return true;
                               });
}

void StreamingEouAsrManager::loadModels() { loadModels(DownloadContext::standard(), std::nullopt); }

void StreamingEouAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
    // Resampling happens before appendSamples takes the lock, so getters and a window's commit
    // need not wait for it.
    std::vector<float> converted = audioConverter_.resampleBuffer(buffer);
    appendSamples(converted);
}

void StreamingEouAsrManager::appendSamples(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    PendingAudio::append(audioBuffer_, samples);
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    // NaN and infinity must go before the conversion to a count. Together with the cap below this
    // keeps the cast in range: 0.5 s becomes 8000 samples.
    if (!std::isfinite(seconds) || seconds <= 0) return;
    if (seconds > maximumInjectedSilenceSeconds) {
        logger_.warning("injectSilence(" + std::to_string(seconds) + ") capped at " +
                        std::to_string(static_cast<int>(maximumInjectedSilenceSeconds)) + " s");
        seconds = maximumInjectedSilenceSeconds;
    }
    const auto count = static_cast<std::size_t>(seconds * 16000.0);
    std::lock_guard lock(mutex_);
    PendingAudio::appendSilence(audioBuffer_, count);
}

// The caller holds mutex_. state_ can be empty while models are loaded, after a reset that could
// not build a new state.
void StreamingEouAsrManager::requireModelsLocked() const {
    if (!loaded_ || !state_) throw ASRError::notInitialized();
}

void StreamingEouAsrManager::processBufferedAudio() {
    // The turn covers the whole drain, so windows are decoded one after another and each starts
    // from the state the last one left. mutex_ must not be held by the caller, as
    // decodeFrontWindow locks it itself.
    ProcessingTurn guard(mutex_, idle_, processing_);
    drainCompleteWindows();
}

std::string StreamingEouAsrManager::process(const platform::PcmBuffer& buffer) {
    appendAudio(buffer);
    processBufferedAudio();
    // No text is returned here; it comes through the callbacks, getPartialTranscript or finish.
    return "";
}

void StreamingEouAsrManager::drainCompleteWindows() {
    // Stops when less than a window is left, or when a window was dropped because the stream
    // changed. If a window were 16000 samples and the shift 8000, a buffer of 24000 would give two
    // windows and keep 8000 as the start of the next.
    while (decodeFrontWindow(false)) {}
}

// Returns true only if a window was decoded and committed. An exception before the commit leaves
// audioBuffer_ and state_ as they were, so the same audio is at the front for the next call.
bool StreamingEouAsrManager::decodeFrontWindow(bool isFinal) {
    std::shared_ptr<const Loaded> loaded;
    std::optional<StreamState> copied;
    std::vector<float> window;
    std::uint64_t generation = 0;
    std::int64_t processed = 0;
    {
        std::lock_guard lock(mutex_);
        // The window is looked for and taken in one turn of the lock: a reset
        // in between would have a window of nothing decoded into the new
        // stream, and its shift cut from the new stream's audio.
        const auto count = static_cast<std::size_t>(geometry_.chunkSamples);
        // Comes before the model check, so too little audio returns quietly even with no models
        // loaded. The final call accepts a remainder of one sample or more.
        if (audioBuffer_.empty() || (!isFinal && audioBuffer_.size() < count)) return false;
        requireModelsLocked();
        window.assign(audioBuffer_.begin(),
                      audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(count, audioBuffer_.size())));
        // Fills a short final window with silence, since features are always computed over a full
        // chunk.
        window.resize(count, 0.0f);
        loaded = loaded_;
        // The window works on a copy, and *state_ is replaced only at the commit. A failure
        // between encoder and decoder can therefore not leave new caches beside an old decoder
        // state.
        copied.emplace(*state_);
        generation = generation_;
        processed = processedChunks_;
    }
    StreamState& state = *copied;

    // Pre-emphasis starts afresh in every window.
    const auto features = loaded->mel->computeFlat(window, 0.0f);
    MultiArray audioSignal({1, kMelBands, features.numFrames}, MultiArrayDataType::Float32);
    // The flat values are copied as they come, so computeFlat must deliver them in the order of
    // [1, 128, frames].
    std::copy(features.mel.begin(), features.mel.end(), audioSignal.dataAs<float>());
    MultiArray audioLength({1}, MultiArrayDataType::Int32);
    audioLength.setValue(0, features.melLength);
    mlrt::DictionaryFeatureProvider input{{"audio_signal", audioSignal},
                                          {"audio_length", audioLength},
                                          {"pre_cache", state.preCache},
                                          {"cache_last_channel", state.cacheLastChannel},
                                          {"cache_last_time", state.cacheLastTime},
                                          {"cache_last_channel_len", state.cacheLastChannelLen}};
    auto output = loaded->encoder->prediction(input);
    // A cache output replaces its cache only with the cache's own shape.
    auto replace = [&](const std::string& name, MultiArray& cache) {
        // With no such output the cache keeps its value, and with another shape this throws, which
        // abandons the window.
        cache = EncoderCacheManager::checkedCacheOutput(findArrayOutput(*output, name), cache, name);
    };
    replace("new_pre_cache", state.preCache);
    replace("new_cache_last_channel", state.cacheLastChannel);
    replace("new_cache_last_time", state.cacheLastTime);
    replace("new_cache_last_channel_len", state.cacheLastChannelLen);
    auto encoded = output->featureValue("encoded_output");
    if (!encoded || !encoded->multiArrayValue().isValid()) throw ASRError::processingFailed("Missing encoder output");
    const MultiArray& encoderOutput = encoded->multiArrayValue();
    // An array of another rank passes this test and is refused by decodeWithEOU, which insists on
    // [1, H, T].
    if (encoderOutput.rank() == 3 && encoderOutput.shape()[2] > kMaxEncoderFrames)
        throw ASRError::processingFailed("Encoder output encoded_output has shape " + shapeText(encoderOutput.shape()) +
                                         ", too many frames");
    // Only the first validOutputLen frames are decoded, so consecutive windows advance by that
    // many output frames; the timestamps below rely on it.
    RnntDecoder::DecodeResult decoded = state.decoder.decodeWithEOU(encoderOutput, 0, 0, geometry_.validOutputLen);

    PartialTranscriptCallback partial;
    EouCallback eou;
    std::string transcript;
    {
        std::lock_guard lock(mutex_);
        // The stream changed while the lock was free, so neither buffer nor state may be touched
        // and no callback is made. This also keeps state_ from being empty below, as the places
        // that clear it raise generation_ too.
        if (generation != generation_) return false;
        // The last window uses up everything. Otherwise only the shift is cut off, and what lies
        // beyond it stays as the beginning of the next window.
        if (isFinal)
            audioBuffer_.clear();
        else
            audioBuffer_.erase(
                audioBuffer_.begin(),
                audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                           static_cast<std::size_t>(geometry_.shiftSamples), audioBuffer_.size())));
        *state_ = std::move(state);
        if (debugFeatures_)
            debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), features.mel.begin(), features.mel.end());
        const bool produced = !decoded.tokenIds.empty();
        // Frame number at which this window starts in the stream. With processed 3, validOutputLen
        // 4 and frameMs 80, a token in frame 1 gets (12 + 1) * 80 = 1040 ms.
        const std::int64_t baseFrame = processed * geometry_.validOutputLen;
        for (std::size_t i = 0; i < decoded.tokenIds.size(); ++i) {
            const std::int64_t id = decoded.tokenIds[i];
            accumulatedTokenIds_.push_back(id);
            // Pushed once per token like the id and the time, so the three lists stay parallel. An
            // id unknown to the tokenizer appears as, say, "<id:5000>".
            accumulatedRawTokenStrings_.push_back(
                loaded->tokenizer->piece(id).value_or("<id:" + std::to_string(id) + ">"));
            accumulatedTokenTimestampsMs_.push_back((baseFrame + decoded.tokenFrames[i]) * geometry_.frameMs);
        }
        if (produced && partialCallback_) {
            // Callback and text are taken under the lock and used after it is released, so the
            // text belongs to this window's commit.
            partial = partialCallback_;
            transcript = transcriptLocked();
        }
        totalSamplesProcessed_ += geometry_.shiftSamples;
        // The clock is the audio consumed, at 16000 samples a second, not wall time; the debounce
        // is thus independent of how fast audio is supplied.
        const std::int64_t now = totalSamplesProcessed_;
        // Debounce: text cancels a pending end of utterance; a report starts
        // one; it is confirmed once eouDebounceMs passed without text.
        if (produced) {
            eouFirstDetectedAt_.reset();
        } else if (eouFirstDetectedAt_ || decoded.eouDetected) {
            // The first report sets the start and later windows without text keep it, whether or
            // not they report again. With a shift of 5120 samples (320 ms) and a debounce of 1280
            // ms, confirmation comes four windows after the report: 20480 * 1000 / 16000 = 1280.
            const std::int64_t start = eouFirstDetectedAt_.value_or(now);
            eouFirstDetectedAt_ = start;
            if (!eouDetected_ && (now - start) * 1000 / 16000 >= eouDebounceMs_) {
                // Stays set until resetStreamLocked, so a stream confirms at most one end of
                // utterance between resets, even if text follows.
                eouDetected_ = true;
                const std::int64_t ms = now * 1000 / 16000;
                logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" + std::to_string(ms) +
                             "ms)");
                accumulatedEouTimestampsMs_.push_back(ms);
                if (eouCallback_) {
                    eou = eouCallback_;
                    if (transcript.empty()) transcript = transcriptLocked();
                }
            }
        }
        ++processedChunks_;
    }
    // Called without mutex_, so a callback may use the getters. The processing turn is still held,
    // so it must not call process or finish. One window makes at most one of the two calls, since
    // text rules out a confirmation.
    if (partial) partial(transcript);
    if (eou) eou(transcript);
    return true;
}

std::string StreamingEouAsrManager::finish() {
    ProcessingTurn guard(mutex_, idle_, processing_);
    // Every complete window first, then what is left padded to one window:
    // audio appended without processing is decoded, not dropped.
    drainCompleteWindows();
    // Does nothing when the buffer is empty. If audio is left but no models are loaded, this
    // throws notInitialized.
    decodeFrontWindow(true);
    std::lock_guard lock(mutex_);
    if (!loaded_ || !loaded_->tokenizer) return "";
    std::string text = transcriptLocked();
    // Only the collected tokens and times are cleared. Caches, decoder state, counters and the
    // end-of-utterance flag stay as they are, and reset is what begins a new stream.
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return text;
}

// The caller holds mutex_. All ids collected since the last finish or reset are decoded anew on
// each call, so the cost grows with their number.
std::string StreamingEouAsrManager::transcriptLocked() const {
    if (!loaded_ || !loaded_->tokenizer) return "";
    return loaded_->tokenizer->decode(std::span<const std::int64_t>(accumulatedTokenIds_));
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return transcriptLocked();
}

// Entry i belongs to entry i of getRawTokenStrings, but two separate calls may see a window
// committed in between.
std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    std::lock_guard lock(mutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    std::lock_guard lock(mutex_);
    return accumulatedEouTimestampsMs_;
}

void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    // A window that has already copied the old callback still calls that one.
    partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setEouCallback(EouCallback callback) {
    std::lock_guard lock(mutex_);
    eouCallback_ = std::move(callback);
}

// The caller holds mutex_. Models, state_, callbacks and the debounce time are left alone; reset
// and cleanup deal with the first two themselves.
void StreamingEouAsrManager::resetStreamLocked() {
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    processedChunks_ = 0;
    totalSamplesProcessed_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    // Makes a window in flight drop its result instead of writing old text into the new stream.
    ++generation_;
}

void StreamingEouAsrManager::reset() {
    std::lock_guard lock(mutex_);
    resetStreamLocked();
    if (loaded_) {
        try {
            // Caches and decoder state are replaced together, so nothing heard before the reset
            // affects the next window.
            state_ = std::make_shared<StreamState>(StreamState::fresh(*loaded_, geometry_.preCacheSize));
        } catch (const std::exception&) {
            state_.reset();  // windows then fail as not initialised until the next load
        }
    }
}

void StreamingEouAsrManager::cleanup() noexcept {
    {
        std::lock_guard lock(mutex_);
        resetStreamLocked();
        // A running window still holds its own reference, so the models are released when it ends.
        loaded_.reset();
        state_.reset();
    }
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& file) const {
    std::vector<float> features;
    {
        std::lock_guard lock(mutex_);
        // Copied so that formatting and writing the file do not hold up the stream. The buffer
        // fills only when debugFeatures was set at construction.
        features = debugFeatureBuffer_;
    }
    std::string json = "{\n  \"count\" : " + std::to_string(features.size()) + ",\n  \"mel_features\" : [";
    // The comma goes before each value but the first, which leaves none trailing; an empty buffer
    // gives "[]".
    for (std::size_t i = 0; i < features.size(); ++i) json += (i ? ",\n    " : "\n    ") + floatText(features[i]);
    json += features.empty() ? "]\n}" : "\n  ]\n}";
    base::fs::writeAtomically(file, json);
    logger_.info("Dumped " + std::to_string(features.size()) + " features to " + file.string());
}

}  // namespace ossavin
