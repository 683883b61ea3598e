/*
 * Turns recorded samples into text and token timings by decoding overlapping windows one after
 * another and merging their tokens. Loading builds a complete model bundle aside and publishes it
 * under the mutex; a transcription takes a shared pointer to that bundle at its start and uses it
 * to the end. The tokens then feed the tokenizer for the text, the timing conversion and, if a
 * session is configured, the vocabulary rescoring. The buffered path collects samples until
 * finish() runs the same transcription on a copy, and a generation counter tells it whether the
 * stream was reset meanwhile. Models must be loaded before transcribing or finishing.
 */
#include "ossavin/unified/unified_asr_manager.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/tokenizer.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/repo.h"
#include "ossavin/shared/audio_sample_source.h"
#include "ossavin/unified/unified_encoder_run.h"
#include "ossavin/unified/unified_mel_extractor.h"
#include "ossavin/unified/unified_model_set.h"
#include "ossavin/unified/unified_rnnt_decoder.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {
// The overlap as given to the merge operations. It matches overlapSamples() for 16 kHz audio and
// 1280-sample frames, where 32000 samples are 25 whole frames; change both together.
constexpr double kOverlapSeconds = 2.0;
}

// What one load produces, kept together so that a transcription cannot mix parts of two loads. It
// is published as a pointer to const and replaced whole.
struct UnifiedAsrManager::Models {
    UnifiedModelSet set;
    UnifiedMelExtractor melExtractor;
    Vocabulary vocabulary;  // the tokenizer's map, as the merge operations take it
    SpliceSafeIds spliceSafeIds;
    CaseVariantIds caseVariantIds;
};

// The integer division drops the partial frame: 240000 / 1280 is 187, giving 239360 samples. Whole
// frames let each window start convert to a frame number without remainder.
std::int64_t UnifiedBatchLayout::windowSamples() const {
    return (15 * config.sampleRate / config.frameSamples) * config.frameSamples;
}

// Half a window is the upper limit, which keeps the stride positive, so the loop in chunkStarts()
// advances.
std::int64_t UnifiedBatchLayout::overlapSamples() const {
    return (std::min(windowSamples() / 2, 2 * config.sampleRate) / config.frameSamples) * config.frameSamples;
}

std::vector<std::int64_t> UnifiedBatchLayout::chunkStarts(std::int64_t totalSamples) const {
    if (totalSamples < 1) return {};
    std::vector<std::int64_t> starts{0};
    const std::int64_t stride = strideSamples();
    if (stride >= totalSamples) return starts;
    // A start is kept only if audio remains beyond its overlap. At 16 kHz the stride is 207360, so
    // 239360 samples need one window, while 240000 add a second at 207360 because 207360 + 32000
    // is below the total.
    for (std::int64_t s = stride; s < totalSamples; s += stride)
        if (s + overlapSamples() < totalSamples) starts.push_back(s);
    return starts;
}

UnifiedAsrManager::UnifiedAsrManager(std::optional<mlrt::ModelConfiguration> configuration, const UnifiedConfig& config,
                                     UnifiedEncoderPrecision encoderPrecision)
    : config_(config), encoderPrecision_(encoderPrecision), layout_{config} {
    // Validation throws on a bad configuration before any layout arithmetic runs; layout_ has
    // merely stored its copy by now, so a frame size of zero is rejected before it can be a
    // divisor.
    config_.validate();
    if (configuration) {
        mlConfiguration_ = *configuration;
    } else {
        mlConfiguration_.computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
        mlConfiguration_.allowLowPrecisionAccumulationOnGPU = true;
    }
}

UnifiedAsrManager::~UnifiedAsrManager() = default;

std::string UnifiedAsrManager::displayName() const { return "Parakeet Unified 0.6B (offline 15s batch)"; }

mlrt::ModelConfiguration UnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

// Affects later loads only; models that are already loaded are not touched.
void UnifiedAsrManager::setMlConfiguration(const mlrt::ModelConfiguration& configuration) {
    std::lock_guard lock(mutex_);
    mlConfiguration_ = configuration;
}

bool UnifiedAsrManager::isLoaded() const { return loadedModels() != nullptr; }

// The returned copy shares ownership, so a running transcription keeps its models alive even if
// cleanup() or another load replaces models_.
std::shared_ptr<const UnifiedAsrManager::Models> UnifiedAsrManager::loadedModels() const {
    std::lock_guard lock(mutex_);
    return models_;
}

void UnifiedAsrManager::loadModels(const fs::path& folder) {
    logger_.info("Loading Parakeet Unified offline models from " + folder.string() + "...");
    // Everything is built in this local object and assigned to models_ as the last step, so an
    // exception on the way leaves the previous models in place.
    auto models = std::make_shared<Models>();
    models->set =
        UnifiedModelSet::load(folder, std::string(ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_)),
                              mlConfiguration(), encoderPrecision_, logger_);
    // Checks the geometry against the networks once, before any window.
    UnifiedRnntDecoder probe(models->set.decoder, models->set.jointDecision, config_);
    // Sized for the full 15 s buffer that transcribeWindow() fills, not for the slightly shorter
    // whole-frame window. The two lengths must stay equal.
    models->melExtractor = UnifiedMelExtractor::make(config_.melFeatures, 15 * config_.sampleRate);
    // The merge operations use int ids while the tokenizer's are wider, so ids that do not fit are
    // left out rather than wrapped onto another token's id.
    for (const auto& [id, piece] : models->set.tokenizer->vocabulary())
        if (id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max())
            models->vocabulary.emplace(static_cast<int>(id), piece);
    models->spliceSafeIds = ChunkProcessor::spliceSafeTokenIds(models->vocabulary);
    models->caseVariantIds = ChunkProcessor::caseVariantCanonicalIds(models->vocabulary);
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
    }
    logger_.info("Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
}

void UnifiedAsrManager::loadModels(const DownloadContext& context, const std::optional<fs::path>& modelsRoot,
                                   const std::optional<mlrt::ModelConfiguration>& configuration,
                                   const DownloadProgressHandler& progressHandler) {
    // Must come before the load, since the folder overload reads the stored configuration through
    // mlConfiguration().
    if (configuration) setMlConfiguration(*configuration);
    const fs::path root = modelsRoot.value_or(context.modelsRoot);
    const std::set<std::string> required = {
        std::string(ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_)),
        std::string(ModelNames::ParakeetUnified::decoderFile),
        std::string(ModelNames::ParakeetUnified::jointDecisionFile),
        std::string(ModelNames::ParakeetUnified::vocab),
    };
    // The variant has to agree with the encoder file named in required, as both follow from
    // encoderPrecision_.
    const std::string variant = encoderPrecision_ == UnifiedEncoderPrecision::int8 ? "offline" : "offline-fp16";
    ModelHub::loadWithRecovery(context, Repo::parakeetUnified, root, required, variant, DownloadConfig{},
                               progressHandler, [&] {
                                   loadModels(root / UnifiedModelFolder::folderName);
                                   return true;
                               });
}

void UnifiedAsrManager::loadModels() { loadModels(DownloadContext::standard(), std::nullopt); }

// The session is built outside the lock and swapped in whole. A transcription that has already
// taken the old session finishes with it.
void UnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                                                    std::optional<RescorerConfig> config) {
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, std::move(ctcModels), config ? std::move(config) : VocabularyBoostingSession::itnDefaultConfig());
    {
        std::lock_guard lock(mutex_);
        vocabularyBoosting_ = std::move(session);
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(vocabulary.terms.size()) + " terms");
}

std::vector<DecodedToken> UnifiedAsrManager::transcribeWindow(std::span<const float> samples, std::int64_t chunkStart,
                                                              std::int64_t chunkEnd, const Models& models) {
    // The buffer has a fixed length of 15 s, and whatever the chunk does not fill stays zero. The
    // true length goes to the encoder run separately, and only encoded.validFrames frames are
    // decoded, so padding is not transcribed.
    std::vector<float> window(static_cast<std::size_t>(15 * config_.sampleRate), 0.0f);
    std::copy(samples.begin() + chunkStart, samples.begin() + chunkEnd, window.begin());
    UnifiedEncoderOutput encoded =
        runUnifiedEncoder(*models.set.encoder, models.melExtractor, window, chunkEnd - chunkStart);
    // A decoder of its own per window: every window starts from a fresh
    // state, whatever else runs at the same time.
    UnifiedRnntDecoder decoder(models.set.decoder, models.set.jointDecision, config_);
    // The last argument moves frame numbers from the window to the recording. A window at sample
    // 207360 begins at frame 207360 / 1280 = 162, which makes tokens of different windows
    // comparable in the merge.
    auto emissions = decoder.decode(encoded.encoder, 0, encoded.validFrames, chunkStart / config_.frameSamples);
    std::vector<DecodedToken> tokens;
    tokens.reserve(emissions.size());
    for (const auto& e : emissions)
        tokens.push_back(DecodedToken{static_cast<int>(e.token), static_cast<int>(e.frame), e.prob, 0});
    return tokens;
}

std::vector<DecodedToken> UnifiedAsrManager::decodedTokens(std::span<const float> samples, const Models& models) {
    const auto total = static_cast<std::int64_t>(samples.size());
    // Only the merge operations are used; they never read samples.
    ArrayAudioSampleSource noSamples({});
    ChunkProcessor processor(noSamples, total, kOverlapSeconds, 1280, 0);
    std::vector<DecodedToken> merged;
    for (std::int64_t start : layout_.chunkStarts(total)) {
        const std::int64_t end = std::min(total, start + layout_.windowSamples());
        auto tokens = transcribeWindow(samples, start, end, models);
        // While nothing has been decoded, as after silent opening windows, the new tokens are
        // taken as they are; otherwise they are merged into the result so far. Windows must
        // therefore be visited in time order.
        merged = merged.empty() ? std::move(tokens)
                                : processor.mergeChunks(merged, tokens, models.spliceSafeIds, models.caseVariantIds);
    }
    // A stable sort is needed because one frame can emit several tokens, and those must keep their
    // order for the text to read correctly.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const DecodedToken& a, const DecodedToken& b) { return a.timestamp < b.timestamp; });
    return processor.collapseSeamWordDuplicates(merged, models.vocabulary);
}

std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const std::vector<DecodedToken>& tokens,
                                                         double secondsPerFrame, const Vocabulary& vocabulary,
                                                         std::optional<double> clipDuration) {
    std::vector<TokenTiming> timings;
    // Expects tokens in time order, as each start also limits the end of the timing before it.
    for (const auto& token : tokens) {
        auto it = vocabulary.find(token.token);
        if (it == vocabulary.end()) continue;
        const double start = secondsPerFrame * token.timestamp;
        // With 0.08 s frames, two tokens on frame 10 both start at 0.8 s: the first, which ended
        // at 0.88 s, is cut back to 0.8 s and has no length. The max keeps an end from falling
        // before its own start.
        if (!timings.empty() && timings.back().endTime > start)
            timings.back().endTime = std::max(start, timings.back().startTime);
        timings.push_back(TokenTiming{Tokenizer::replaceWordBoundaries(it->second), token.token, start,
                                      start + secondsPerFrame, token.confidence});
    }
    // The last frame may be only partly filled with audio: a token on frame 10 would end at 0.88
    // s, but in a clip of 0.85 s it ends at 0.85 s.
    if (clipDuration && !timings.empty() && *clipDuration < timings.back().endTime)
        timings.back().endTime = std::max(*clipDuration, timings.back().startTime);
    return timings;
}

std::string UnifiedAsrManager::rescoreIfConfigured(const std::string& text, const std::vector<DecodedToken>& merged,
                                                   std::span<const float> samples, const Models& models) {
    std::shared_ptr<const VocabularyBoostingSession> session;
    {
        std::lock_guard lock(mutex_);
        session = vocabularyBoosting_;
    }
    // Without a session the text returns unchanged, before timings are computed or audio is
    // copied.
    if (!session) return text;
    const double rate = static_cast<double>(config_.sampleRate);
    auto timings = tokenTimings(merged, static_cast<double>(config_.frameSamples) / rate, models.vocabulary,
                                static_cast<double>(samples.size()) / rate);
    auto output = session->rescore(text, timings, std::vector<float>(samples.begin(), samples.end()));
    // An empty result from the session means the decoded text stands.
    return output ? output->text : text;
}

std::string UnifiedAsrManager::transcribe(std::span<const float> samples) {
    return transcribeWithTimings(samples).text;
}

TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(std::span<const float> samples) {
    auto models = loadedModels();
    if (!models) throw ASRError::notInitialized();
    auto merged = decodedTokens(samples, *models);
    std::vector<std::int64_t> ids;
    ids.reserve(merged.size());
    for (const auto& token : merged) ids.push_back(token.token);
    std::string text = models->set.tokenizer->decode(std::span<const std::int64_t>(ids));
    const double rate = static_cast<double>(config_.sampleRate);
    TranscriptionWithTimings result;
    // Timings come from the merged tokens, before rescoring, so their pieces can differ from
    // result.text where the vocabulary replaced a word.
    result.tokenTimings = tokenTimings(merged, static_cast<double>(config_.frameSamples) / rate, models->vocabulary,
                                       static_cast<double>(samples.size()) / rate);
    result.text = rescoreIfConfigured(text, merged, samples, *models);
    return result;
}

std::string UnifiedAsrManager::transcribe(const platform::PcmBuffer& buffer) {
    return transcribe(audioConverter_.resampleBuffer(buffer));
}

void UnifiedAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
    appendSamples(audioConverter_.resampleBuffer(buffer));
}

void UnifiedAsrManager::appendSamples(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

// Transcribes a copy of the buffer so that audio can still be appended meanwhile. If the
// transcription throws, the buffer has not been touched and a later call can try again.
std::string UnifiedAsrManager::finish() {
    std::vector<float> samples;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!models_) throw ASRError::notInitialized();
        samples = bufferedSamples_;
        generation = generation_;
    }
    std::string text = transcribe(samples);
    PartialTranscriptCallback callback;
    {
        std::lock_guard lock(mutex_);
        // A reset while transcribing started a new stream: leave it alone.
        if (generation != generation_) return text;
        // Only what was transcribed is removed; audio appended meanwhile stays.
        bufferedSamples_.erase(bufferedSamples_.begin(),
                               bufferedSamples_.begin() + static_cast<std::ptrdiff_t>(samples.size()));
        lastTranscript_ = text;
        callback = partialCallback_;
    }
    // Called without the lock, so the callback may use this object. It receives the final text
    // even when that is empty.
    if (callback) callback(text);
    return text;
}

// Models, callback and vocabulary session survive a reset. The new generation makes a finish()
// still in progress return its text without erasing from the new buffer or calling back.
void UnifiedAsrManager::reset() {
    std::lock_guard lock(mutex_);
    bufferedSamples_.clear();
    lastTranscript_.clear();
    ++generation_;
}

// Does what reset() does and also gives up the models, so a new load is needed before the next
// transcription. Work in progress holds its own reference, and the memory is freed when the last
// one ends.
void UnifiedAsrManager::cleanup() noexcept {
    {
        std::lock_guard lock(mutex_);
        bufferedSamples_.clear();
        lastTranscript_.clear();
        ++generation_;
        models_.reset();
    }
    logger_.info("UnifiedAsrManager resources cleaned up");
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::string UnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return lastTranscript_;
}

}  // namespace ossavin
