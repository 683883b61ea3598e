/*
 * Keeps one loaded set of models and synthesizes speech with it, loading on first use. loadMutex_
 * lets one load run at a time, while mutex_ guards models_ for brief reads and writes; where both
 * are needed, loadMutex_ is taken first.
 */
#include "ossavin/tts/neutts/neutts_manager.h"

#include <algorithm>

#include <fmt/format.h>

namespace ossavin {

NeuTtsManager::NeuTtsManager(Options options, DownloadContext context)
    : options_(std::move(options)), context_(std::move(context)) {}

bool NeuTtsManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

void NeuTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    std::lock_guard loading(loadMutex_);
    // Checked under the load lock, so a caller that waited for another's load returns here instead
    // of loading again.
    if (isLoaded()) return;
    // Loads into a local without holding mutex_, so isLoaded can answer meanwhile; if loading
    // throws, models_ is unchanged.
    auto models = NeuTtsModels::load(context_, options_.directory, progressHandler);
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
    }
    logger_.info("NeuTTS-2E models ready");
}

NeuTtsManager::Audio NeuTtsManager::synthesize(const std::string& text, const std::string& speaker,
                                               const std::string& emotion, float temperature, int topK,
                                               std::uint64_t seed) {
    if (!isLoaded()) initialize();
    NeuTtsModels models;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and used after its release, so a long synthesis does not block
        // other callers.
        models = *models_;
    }
    const auto result = NeuTtsSynthesizer(std::move(models), options_.geometry)
                            .synthesize(text, speaker, emotion, temperature, topK, seed);
    // The token count is raised to at least 1 to keep the per-token time from dividing by zero.
    logger_.info(fmt::format("Synthesized {:.2f}s ({} codes): prefill {}ms, decode {:.1f}ms/token, codec {}ms",
                             static_cast<double>(result.samples.size()) / NeuTtsConstants::sampleRate, result.codeCount,
                             static_cast<long long>(result.prefillSeconds * 1000),
                             result.decodeSeconds * 1000 / std::max(result.tokenCount, 1),
                             static_cast<long long>(result.codecSeconds * 1000)));
    return {result.samples, NeuTtsConstants::sampleRate};
}

}  // namespace ossavin
