/*
 * Turns English text plus a prompt recording into speech by chaining text to phonemes, phonemes to
 * token ids, and token ids to a synthesizer run. Each synthesize entry joins that chain at its own
 * stage, and they all end in run(). The store and the synthesizer are set together by initialize()
 * and dropped together by cleanup(), so initialize() must succeed before a synthesis. Methods copy
 * a shared pointer under the lock and work on the copy after releasing it.
 */
#include "ossavin/tts/luxtts/luxtts_manager.h"

#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/shared/audio_converter.h"

namespace ossavin {

LuxTtsManager::LuxTtsManager(Options options, DownloadContext context)
    : options_(std::move(options)), context_(std::move(context)) {}

LuxTtsManager::Options LuxTtsManager::defaultOptions() {
    Options options;
    options.variant = ModelNames::LuxTts::defaultVariant();
    return options;
}

// If initialize() throws, the unique_ptr destroys the half-made manager and the caller gets just
// the error. No progress handler is passed on this path.
std::unique_ptr<LuxTtsManager> LuxTtsManager::downloadAndCreate(Options options, DownloadContext context) {
    auto manager = std::make_unique<LuxTtsManager>(std::move(options), std::move(context));
    manager->initialize();
    return manager;
}

bool LuxTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void LuxTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    {
        std::lock_guard lock(mutex_);
        if (synthesizer_) return;
    }
    // Built and loaded in a local, outside the lock: a failed download or load leaves the fields
    // untouched, and isAvailable() does not wait for it.
    auto store = std::make_shared<LuxTtsModelStore>(context_, options_.directory, options_.variant,
                                                    options_.computeUnitsOverride);
    store->loadIfNeeded(progressHandler);
    auto synthesizer = std::make_shared<const LuxTtsSynthesizer>(store);
    {
        // Both fields change under one lock, so no reader sees a store without its synthesizer.
        // The store is moved from here, which is why the synthesizer is built first.
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info("LuxTTS ready (variant: " + options_.variant + ")");
}

void LuxTtsManager::cleanup() {
    std::shared_ptr<LuxTtsModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    // Unloading waits for the store's own lock, which a model load may hold for long, so it runs
    // after the manager's lock is released. On a second cleanup() the local is null and nothing
    // happens.
    if (store) store->unload();
}

std::shared_ptr<const LuxTtsG2p> LuxTtsManager::englishG2p() {
    std::lock_guard lock(mutex_);
    // Creation runs under the lock, so callers arriving together share one object. If the
    // constructor throws, g2p_ stays empty and the next call tries again.
    if (!g2p_) {
        g2p_ = options_.g2pFiles
                   ? std::make_shared<const LuxTtsG2p>(options_.g2pFiles->first, options_.g2pFiles->second)
                   : std::make_shared<const LuxTtsG2p>();
    }
    return g2p_;
}

std::shared_ptr<LuxTtsModelStore> LuxTtsManager::currentStore() const {
    std::lock_guard lock(mutex_);
    if (!store_) throw LuxTtsError::notInitialized();
    return store_;
}

std::vector<float> LuxTtsManager::loadPromptAudio(const std::filesystem::path& promptAudio) {
    try {
        // Only the first maxPromptSamples are used: the rest is never decoded.
        constexpr double seconds =
            static_cast<double>(LuxTtsConstants::maxPromptSamples) / LuxTtsConstants::melSampleRate;
        std::vector<float> samples =
            AudioConverter(LuxTtsConstants::melSampleRate, false).resampleAudioFile(promptAudio, seconds);
        // Resampling may yield slightly more than the requested duration, so the limit is enforced
        // in samples too. A shorter prompt keeps its own length.
        if (samples.size() > LuxTtsConstants::maxPromptSamples) samples.resize(LuxTtsConstants::maxPromptSamples);
        return samples;
    } catch (const std::exception& error) {
        throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " + error.what());
    }
}

LuxTtsSynthesisResult LuxTtsManager::run(const std::vector<int>& tokenIds, const std::filesystem::path& promptAudio,
                                         const std::vector<int>& promptTokenIds, float speed,
                                         std::uint64_t seed) const {
    std::shared_ptr<const LuxTtsSynthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    // Checked before the prompt is loaded, so an unready manager fails without decoding audio.
    if (!synthesizer) throw LuxTtsError::notInitialized();
    // The synthesizer takes the prompt ids first, while run() takes the text ids first. Both are
    // vectors of int, so the compiler would not catch a swap.
    return synthesizer->synthesize(promptTokenIds, tokenIds, loadPromptAudio(promptAudio), speed, seed);
}

LuxTtsSynthesisResult LuxTtsManager::synthesize(std::string_view text, const std::filesystem::path& promptAudio,
                                                std::string_view promptText, float speed, std::uint64_t seed) {
    // Called only for its check: it throws notInitialized before the G2P is built or any text is
    // converted.
    currentStore();
    const auto g2p = englishG2p();
    const std::string phonemes = g2p->phonemize(text);
    const std::string promptPhonemes = g2p->phonemize(promptText);
    return synthesizePhonemes(phonemes, promptAudio, promptPhonemes, speed, seed);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(std::string_view phonemes,
                                                        const std::filesystem::path& promptAudio,
                                                        std::string_view promptPhonemes, float speed,
                                                        std::uint64_t seed) {
    // The shared tokenizer outlives a cleanup() that comes between here and run(); run() then
    // finds no synthesizer and throws notInitialized.
    const auto tokenizer = currentStore()->tokenizer();
    const auto ids = tokenizer->tokenIds(phonemes);
    const auto promptIds = tokenizer->tokenIds(promptPhonemes);
    return run(ids, promptAudio, promptIds, speed, seed);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeTokenIds(const std::vector<int>& tokenIds,
                                                        const std::filesystem::path& promptAudio,
                                                        const std::vector<int>& promptTokenIds, float speed,
                                                        std::uint64_t seed) {
    return run(tokenIds, promptAudio, promptTokenIds, speed, seed);
}

}  // namespace ossavin
