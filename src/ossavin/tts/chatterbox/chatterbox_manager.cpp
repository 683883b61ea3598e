/*
 * Turns text into audio for two engines by the same route: get the shared model set, run a
 * synthesizer made for that one call, log its timings and move the samples out. Both initialize()
 * and synthesize() go through ensureLoaded(), so initialize() just brings the load forward and
 * synthesize() works without it. The constructors fix the context, folder and geometry that a
 * later load and each synthesis then read.
 */
#include "ossavin/tts/chatterbox/chatterbox_manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"

namespace ossavin {

namespace {

// The static local is built on the first call, and C++ makes that construction thread-safe, so
// overlapping first syntheses can log through it.
const AppLogger& managerLogger() {
    static const AppLogger logger("ChatterboxManager");
    return logger;
}

const AppLogger& nanoManagerLogger() {
    static const AppLogger logger("ChatterboxNanoManager");
    return logger;
}

}  // namespace

std::string chatterboxSynthesisSummary(const ChatterboxSynthesizer::Result& r) {
    // The cast cuts the fraction off instead of rounding: 0.0129 s becomes 12 ms.
    const auto wholeMs = [](double seconds) { return static_cast<long long>(seconds * 1000.0); };
    // Decode time is given per sampled token: 0.17 s over 50 tokens prints 3.4ms/token. The max()
    // with 1 keeps a result without sampled tokens from dividing by zero.
    return fmt::format("Synthesized {:.2f}s ({} tokens): prefill {}ms, decode {:.1f}ms/token, flow {}ms, vocoder {}ms",
                       static_cast<double>(r.samples.size()) / ChatterboxConstants::sampleRate, r.speechTokenCount,
                       wholeMs(r.prefillSeconds), r.decodeSeconds * 1000.0 / std::max(r.sampledTokenCount, 1),
                       wholeMs(r.flowSeconds), wholeMs(r.vocoderSeconds));
}

ChatterboxManager::ChatterboxManager(DownloadContext context, std::optional<std::filesystem::path> directory,
                                     ChatterboxGeometry geometry)
    : context_(std::move(context)), directory_(std::move(directory)), geometry_(geometry) {}

std::shared_ptr<const ChatterboxModels> ChatterboxManager::ensureLoaded(const DownloadProgressHandler& progress) {
    // Stays false when the set was already there or another call's load was awaited, so the ready
    // line below appears once per load and not once per caller.
    bool loaded = false;
    auto models =
        models_.get([&] { return ChatterboxModels::load(context_, directory_, geometry_, progress); }, &loaded);
    if (loaded) managerLogger().info("Chatterbox Multilingual models ready");
    return models;
}

void ChatterboxManager::initialize(const DownloadProgressHandler& progressHandler) { ensureLoaded(progressHandler); }

ChatterboxManager::Audio ChatterboxManager::synthesize(std::string_view text, std::string_view language,
                                                       const ChatterboxSynthesizer::Settings& settings,
                                                       std::uint64_t seed) {
    // The empty handler means that a load started by a synthesis reports no progress; call
    // initialize() first to get it.
    auto models = ensureLoaded({});
    if (!models) throw ChatterboxError::processingFailed("models unavailable");
    auto result = ChatterboxSynthesizer(std::move(models), geometry_).synthesize(text, language, settings, seed);
    // The summary reads samples.size(), so it has to come before the samples are moved into the
    // returned audio.
    managerLogger().info(chatterboxSynthesisSummary(result));
    return {std::move(result.samples), ChatterboxConstants::sampleRate};
}

ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity capacity, DownloadContext context,
                                             std::optional<std::filesystem::path> directory,
                                             std::optional<ChatterboxNanoGeometry> geometry)
    : capacity_(capacity),
      context_(std::move(context)),
      directory_(std::move(directory)),
      geometry_(geometry.value_or(ChatterboxNanoGeometry::forCapacity(capacity))) {}

std::shared_ptr<const ChatterboxNanoModels> ChatterboxNanoManager::ensureLoaded(
    const DownloadProgressHandler& progress) {
    bool loaded = false;
    // The lambda captures by reference, which holds because get() runs it on this thread before
    // returning.
    auto models = models_.get(
        [&] { return ChatterboxNanoModels::load(context_, directory_, capacity_, geometry_, progress); }, &loaded);
    if (loaded)
        nanoManagerLogger().info("Chatterbox Nano models ready (" + std::string(toString(capacity_)) + " capacity)");
    return models;
}

void ChatterboxNanoManager::initialize(const DownloadProgressHandler& progressHandler) {
    ensureLoaded(progressHandler);
}

ChatterboxNanoManager::Audio ChatterboxNanoManager::synthesize(std::string_view text,
                                                               const ChatterboxNanoSynthesizer::Settings& settings,
                                                               std::uint64_t seed) {
    auto models = ensureLoaded({});
    if (!models) throw ChatterboxError::processingFailed("models unavailable");
    // The synthesizer is a temporary that takes over this call's reference to the set, so `models`
    // is empty after this line.
    auto result = ChatterboxNanoSynthesizer(std::move(models), geometry_).synthesize(text, settings, seed);
    nanoManagerLogger().info(chatterboxSynthesisSummary(result));
    return {std::move(result.samples), ChatterboxNanoConstants::sampleRate};
}

}  // namespace ossavin
