#pragma once
// Everything one PocketTTS engine loads for one language: the compiled
// models of its placement, the key layouts found on them, the constants of
// the pack, the prebuilt voices asked for, and for voice cloning the Mimi
// encoder and the speaker projection. Files come through the resource
// downloader; nothing is downloaded here directly.
//
// Placements: gpu and ane load a conditioner (serving both the step and the
// prefill role), a flow-LM step model, a fused flow decoder and the Mimi
// decoder; aneState loads the two functions "prefill" and "generate" of the
// stateful model "pocket_state.mlmodelc" and the Mimi decoder.
//
// A load is all or nothing: the models, keys and constants are kept only
// when every one of them loaded, so after any failure the store is still
// unloaded and the next loadIfNeeded() starts again. The language root is
// kept as soon as the download returned it.
//
// Operations run one at a time (a mutex); models handed out are shared with
// the caller, who may predict on them from any thread.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "mlrt/model/model.h"
#include "ossavin/download/download_context.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/pocket/pocket_tts_constants_loader.h"
#include "ossavin/tts/pocket/pocket_tts_layer_keys.h"
#include "ossavin/tts/pocket/pocket_tts_mimi_keys.h"
#include "ossavin/tts/pocket/pocket_tts_types.h"
#include "ossavin/tts/pocket/pocket_tts_voice_cloner.h"

namespace ossavin {

// The two functions of the stateful model.
struct PocketTtsStateModels {
    std::shared_ptr<mlrt::Model> prefill;
    std::shared_ptr<mlrt::Model> generate;
};

class PocketTtsModelStore {
public:
    // Touches no file. `directory` is the cache root (absent: the context's
    // synthesis cache); the context says which hub to use.
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                        PocketTtsComputeUnits computeUnits, DownloadContext context = DownloadContext::standard());

    PocketTtsLanguage language() const noexcept { return language_; }
    PocketTtsPrecision precision() const noexcept { return precision_; }
    PocketTtsModelPlacement placement() const noexcept { return placement_; }
    const PocketTtsComputeUnits& computeUnits() const noexcept { return computeUnits_; }

    // Downloads (when needed) and loads the models of the placement, their
    // key layouts and the constants; nothing when already loaded. Errors of
    // the downloader, the model runtime, key discovery and the constants
    // loader pass through.
    void loadIfNeeded();
    // A prebuilt voice, from the store's cache or newly fetched and read.
    PocketTtsVoiceData voiceData(const std::string& voice);
    // Fetches and opens the Mimi encoder once: the pack's own for languages
    // other than English when it can be had, else the shared one.
    void loadMimiEncoderIfNeeded();
    // Whether an encoder is on disk already (looks at files only).
    bool isMimiEncoderAvailable() const;
    // A voice from reference audio with the loaded encoder (reprojected when
    // the shared encoder serves a pack that has projection files).
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);

    // Accessors: what was loaded, or PocketTTSError::modelNotFound.
    std::shared_ptr<mlrt::Model> condStep() const;
    std::shared_ptr<mlrt::Model> condPrefill() const;
    bool hasCondPrefill() const;
    std::shared_ptr<mlrt::Model> flowlmStep() const;
    std::shared_ptr<mlrt::Model> flowDecoder() const;
    std::shared_ptr<mlrt::Model> mimiDecoder() const;
    std::shared_ptr<mlrt::Model> mimiEncoder() const;
    PocketTtsStateModels stateModels() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    PocketTtsConstantsBundle constants() const;
    std::filesystem::path repoDir() const;

private:
    // What one successful load keeps.
    struct Loaded {
        std::shared_ptr<mlrt::Model> conditioner;
        std::shared_ptr<mlrt::Model> flowlmStep;
        std::shared_ptr<mlrt::Model> flowDecoder;
        std::shared_ptr<mlrt::Model> mimiDecoder;
        std::optional<PocketTtsStateModels> stateModels;
        std::optional<PocketTtsLayerKeys> condLayerKeys;
        std::optional<PocketTtsLayerKeys> flowlmLayerKeys;
        PocketTtsMimiKeys mimiKeys;
        PocketTtsConstantsBundle constants;
    };

    Loaded loadStandardPipeline(const std::filesystem::path& root) const;
    Loaded loadStatePipeline(const std::filesystem::path& root) const;
    std::shared_ptr<mlrt::Model> openModel(const std::filesystem::path& root, std::string_view file,
                                           mlrt::ComputeUnits units,
                                           const std::optional<std::string>& function = std::nullopt) const;
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjection();
    template <class Clone>
    PocketTtsVoiceData cloneWith(Clone&& clone);

    AppLogger logger_;
    DownloadContext context_;
    std::optional<std::filesystem::path> directory_;
    PocketTtsLanguage language_;
    PocketTtsPrecision precision_;
    PocketTtsModelPlacement placement_;
    PocketTtsComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    std::optional<Loaded> loaded_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::shared_ptr<mlrt::Model> mimiEncoderModel_;
    bool mimiEncoderIsPackLocal_ = false;
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjectionCache_;
};

}  // namespace ossavin
