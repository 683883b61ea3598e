#pragma once
// The LuxTTS engine's entry: speaks English text in the voice of a short
// prompt recording whose transcript the caller gives. initialize() makes the
// models present and loads them; synthesize() runs one synthesis from text,
// from phoneme strings or from token ids; cleanup() releases the models.
//
// Thread-safe: one lock guards the fields and is not held while models load
// or predict, so syntheses overlap. Two initialize() calls that both find
// the manager unready each load a store, and the last to finish stays. A
// cleanup() during a synthesis fails that synthesis with notInitialized at
// its next model read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mlrt/model/model_configuration.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/luxtts/luxtts_g2p.h"
#include "ossavin/tts/luxtts/luxtts_model_store.h"
#include "ossavin/tts/luxtts/luxtts_synthesizer.h"
#include "ossavin/tts/luxtts/luxtts_types.h"

namespace ossavin {

class LuxTtsManager {
public:
    struct Options {
        // The models root holding "luxtts"; absent: the synthesis cache's "Models".
        std::optional<std::filesystem::path> directory;
        // "gpu" or "ane"; any other text is a folder name run like "gpu".
        std::string variant;
        std::optional<mlrt::ComputeUnits> computeUnitsOverride;
        // The G2P data files; absent: the package's resource bundle.
        std::optional<std::pair<std::filesystem::path, std::filesystem::path>> g2pFiles;
    };

    // Loads nothing. The context says which hub and which folders to use.
    explicit LuxTtsManager(Options options, DownloadContext context = DownloadContext::standard());
    // Options with the package's default variant (OSSAVIN_LUXTTS_VARIANT).
    static Options defaultOptions();

    // A manager made and initialised; its errors pass through.
    static std::unique_ptr<LuxTtsManager> downloadAndCreate(Options options,
                                                            DownloadContext context = DownloadContext::standard());

    bool isAvailable() const;
    // Returns at once when ready; otherwise downloads what is missing and
    // loads the models into a fresh store. Errors of the store pass through.
    void initialize(const DownloadProgressHandler& progressHandler = {});
    // Unloads the models; the G2P stays.
    void cleanup();
    // The manager's G2P, created on first need.
    std::shared_ptr<const LuxTtsG2p> englishG2p();

    LuxTtsSynthesisResult synthesize(std::string_view text, const std::filesystem::path& promptAudio,
                                     std::string_view promptText, float speed = LuxTtsConstants::defaultSpeed,
                                     std::uint64_t seed = LuxTtsConstants::defaultSeed);
    LuxTtsSynthesisResult synthesizePhonemes(std::string_view phonemes, const std::filesystem::path& promptAudio,
                                             std::string_view promptPhonemes,
                                             float speed = LuxTtsConstants::defaultSpeed,
                                             std::uint64_t seed = LuxTtsConstants::defaultSeed);
    LuxTtsSynthesisResult synthesizeTokenIds(const std::vector<int>& tokenIds, const std::filesystem::path& promptAudio,
                                             const std::vector<int>& promptTokenIds,
                                             float speed = LuxTtsConstants::defaultSpeed,
                                             std::uint64_t seed = LuxTtsConstants::defaultSeed);

    // The prompt file as mono 24 kHz samples, decoded only as far as
    // synthesis uses it (5 s). An unreadable file is invalidPromptAudio.
    static std::vector<float> loadPromptAudio(const std::filesystem::path& promptAudio);

private:
    std::shared_ptr<LuxTtsModelStore> currentStore() const;
    LuxTtsSynthesisResult run(const std::vector<int>& tokenIds, const std::filesystem::path& promptAudio,
                              const std::vector<int>& promptTokenIds, float speed, std::uint64_t seed) const;

    AppLogger logger_{"LuxTtsManager"};
    Options options_;
    DownloadContext context_;
    mutable std::mutex mutex_;
    std::shared_ptr<LuxTtsModelStore> store_;
    std::shared_ptr<const LuxTtsSynthesizer> synthesizer_;
    std::shared_ptr<const LuxTtsG2p> g2p_;
};

}  // namespace ossavin
