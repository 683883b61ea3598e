/*
 * Holds the loaded models, vocabulary and punctuation ids as one read-only snapshot behind a
 * shared pointer. Loading and cleanup build a new snapshot and swap the pointer under the mutex;
 * readers copy the pointer and work without the lock, so a call in progress keeps its models alive
 * through a swap. The token and text methods forward to free functions of the same names, adding
 * the vocabulary, settings or logger they need.
 */
#include "ossavin/asr/parakeet/asr_manager.h"

#include "ossavin/shared/asr_constants.h"

namespace ossavin {

// Joins the names of the set flags in a fixed order: encoderFull with trimmedTail gives
// "encoderFull+trimmedTail", and no flag gives "actual".
std::string AsrManager::InferenceLengthPolicy::description() const {
    std::string text;
    auto add = [&](std::int64_t flag, const char* name) {
        if (!contains(flag)) return;
        if (!text.empty()) text += "+";
        text += name;
    };
    add(encoderFull, "encoderFull");
    add(preprocessorFull, "preprocessorFull");
    add(trimmedTail, "trimmedTail");
    return text.empty() ? "actual" : text;
}

// Lists the single flags first, then the two full-length ones each combined with trimmedTail. The
// list is built once, on first use, and the returned reference stays valid afterwards.
const std::vector<AsrManager::InferenceLengthPolicy>& AsrManager::emptyDecodeRecoveryPolicies() {
    static const std::vector<InferenceLengthPolicy> policies{
        {InferenceLengthPolicy::encoderFull},
        {InferenceLengthPolicy::preprocessorFull},
        {InferenceLengthPolicy::trimmedTail},
        {InferenceLengthPolicy::encoderFull | InferenceLengthPolicy::trimmedTail},
        {InferenceLengthPolicy::preprocessorFull | InferenceLengthPolicy::trimmedTail},
    };
    return policies;
}

AsrManager::AsrManager(const ASRConfig& config)
    : logger_("ASR"), config_(config), audioConverter_(std::nullopt, false) {
    const auto& ids = ASRConstants::punctuationTokens();
    // Starts with an empty snapshot instead of a null pointer, which lets the readers dereference
    // it unchecked; install() and cleanup() keep to this. The default punctuation ids serve until
    // install() derives them from a vocabulary.
    loaded_ = std::make_shared<const Loaded>(Loaded{std::nullopt, {}, std::set<int>(ids.begin(), ids.end())});
    progressEmitter_.ensureSession();
}

std::shared_ptr<AsrManager> AsrManager::create(const ASRConfig& config, const std::optional<AsrModels>& models) {
    auto manager = std::make_shared<AsrManager>(config);
    if (models) manager->install(*models);
    return manager;
}

// The lock covers only the pointer copy. Two calls may return different snapshots, so code that
// needs matching models and vocabulary should take one and read both from it.
std::shared_ptr<const AsrManager::Loaded> AsrManager::snapshot() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

void AsrManager::install(const AsrModels& models) {
    // Built before locking so that readers don't wait for the vocabulary scan. Models, vocabulary
    // and punctuation ids change in a single swap, so no reader sees a mixture.
    auto next = std::make_shared<const Loaded>(
        Loaded{models, models.vocabulary, ASRConstants::punctuationTokenIds(models.vocabulary)});
    std::lock_guard lock(mutex_);
    loaded_ = std::move(next);
}

bool AsrManager::isAvailable() const {
    const auto loaded = snapshot();
    const auto& m = loaded->models;
    if (!m || !m->decoder || !m->joint || !m->preprocessor) return false;
    // The tdtCtc110m version counts as available without a separate encoder; any other version
    // needs one.
    return m->version == AsrModelVersion::tdtCtc110m || m->encoder != nullptr;
}

// Falls back to 2 layers while no models are loaded.
int AsrManager::decoderLayerCount() const {
    auto version = modelVersion();
    return version ? decoderLayersOf(*version) : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    const auto loaded = snapshot();
    return loaded->models ? std::optional(loaded->models->version) : std::nullopt;
}

std::optional<AsrModels> AsrManager::models() const { return snapshot()->models; }

Vocabulary AsrManager::vocabulary() const { return snapshot()->vocabulary; }

std::set<int> AsrManager::punctuationTokenIds() const { return snapshot()->punctuationTokenIds; }

// Gives a separate manager with the same configuration, models and long-audio processor, or null
// when nothing is loaded. The models are fetched before the lock is taken because snapshot() locks
// the same mutex.
std::shared_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    auto m = models();
    if (!m) return nullptr;
    auto clone = create(config_, m);
    std::lock_guard lock(mutex_);
    clone->longAudioProcessor_ = longAudioProcessor_;
    return clone;
}

void AsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading AsrManager with provided models");
    install(models);
    logger_.info("AsrManager loaded successfully with provided models");
}

void AsrManager::reset() {}

void AsrManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        // Copied and replaced under one lock, so an install() running at the same time can't be
        // overwritten by an older copy. Only the models are dropped: the vocabulary and
        // punctuation ids stay, and token conversion still works after cleanup.
        auto next = std::make_shared<Loaded>(*loaded_);
        next->models.reset();
        loaded_ = std::move(next);
    }
    logger_.info("AsrManager resources cleaned up");
}

std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
    // The namespace qualifier is needed: without it the name would resolve to this member function
    // instead of the free one. The same holds for the methods below.
    return ossavin::convertTokensToText(tokenIds, snapshot()->vocabulary);
}

float AsrManager::calculateConfidence(std::int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
    return ossavin::calculateConfidence(tokenCount, isEmpty, tokenConfidences, logger_);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
    return ossavin::createTokenTimings(tokenIds, timestamps, confidences, tokenDurations, snapshot()->vocabulary);
}

DeduplicationResult AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                             const std::vector<int>& current, std::int64_t maxOverlap,
                                                             const std::optional<std::vector<int>>& previousTimestamps,
                                                             const std::optional<std::vector<int>>& currentTimestamps,
                                                             int frameTolerance,
                                                             const std::set<int>* punctuationTokens) const {
    // The punctuation set is passed on as given, null included, and isn't replaced by the
    // snapshot's own ids. Only the boundary search width and the logger come from this object.
    return ossavin::removeDuplicateTokenSequence(previous, current, maxOverlap, previousTimestamps, currentTimestamps,
                                                 frameTolerance, punctuationTokens,
                                                 config_.tdtConfig.boundarySearchFrames, logger_);
}

}  // namespace ossavin
