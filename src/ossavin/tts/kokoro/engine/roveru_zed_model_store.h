#pragma once
// Everything one Kokoro engine loads from disk: the seven stage models (each
// with its placement), the phoneme vocabulary, the voice packs and the
// language front ends that need downloaded assets. Missing files are
// fetched through RoveruZedResourceDownloader; each object is built once
// and kept until cleanup().
//
// Loaded objects are handed out as shared pointers: cleanup() drops the
// store's references only, so a model a prediction is running, a voice pack
// or a front end in use stays alive until its user lets go.
//
// Thread safety: every operation may be called from any thread. Loads of the
// stage set and of front ends take turns (a second caller waits for the
// first load and then finds it done); lookups never wait on a load; two
// first requests of one voice pack may both read it, and one is kept.
//
// Front ends plug in through RoveruZedLanguageFrontEnd: the options give a
// factory per variant (the package's own by default), and the store builds
// and keeps one front end per store.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mlrt/model/model.h"
#include "ossavin/download/download_context.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_constants.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_front_end.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_language_front_ends.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_spanish_lexicon.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_vocab.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_custom_lexicon.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_g2p.h"

namespace ossavin {

struct RoveruZedModelStoreOptions {
    RoveruZedVariant variant = RoveruZedVariant::english;
    // The models folder; context.speechCacheRoot/Models when absent.
    std::optional<std::filesystem::path> directory;
    RoveruZedComputeUnits computeUnits;
    DownloadContext context = DownloadContext::standard();
    // Front ends of Japanese, French and Spanish, by variant: the package's
    // own unless the caller plugs in others (or none).
    std::map<RoveruZedVariant, RoveruZedFrontEndFactory> frontEnds = roveruZedLanguageFrontEnds();
    // Threads of one stage's prediction (0: one per core).
    int maximumThreads = 0;
    // The pause after the Spanish lexicon could not be had.
    std::chrono::seconds spanishLexiconRetry{300};
};

class RoveruZedModelStore {
public:
    explicit RoveruZedModelStore(RoveruZedModelStoreOptions options = {});

    // Unless the stages are loaded: ensureModels, load the seven stages (a
    // missing bundle is modelNotLoaded with its name) and the vocabulary,
    // and only then publish them together; then load the default voice pack
    // (its failure is thrown, the stages stay loaded).
    void loadIfNeeded();
    bool isLoaded() const;

    // modelNotLoaded with the stage's bundle name when not loaded.
    std::shared_ptr<const mlrt::Model> model(RoveruZedStage stage) const;
    // modelNotLoaded("vocab.json") when not loaded.
    std::shared_ptr<const RoveruZedVocab> vocabulary() const;
    // The voice's pack, loaded on first use. modelNotLoaded("voice pack
    // (repo not initialized)") before loading; the downloader's and the
    // reader's errors otherwise.
    std::shared_ptr<const RoveruZedVoicePack> voicePack(const std::string& voice);

    // The Mandarin front end, built on first use from the pinyin tables,
    // the jieba tables and the g2pW model when they can be had (the last
    // two are optional). inputProcessingFailed on a store of another
    // variant; modelNotLoaded("Mandarin G2P (repo not initialized)") before
    // loading.
    std::shared_ptr<const MandarinG2P> mandarinG2PPipeline();
    // Kept for front ends built later and put into one already built.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // The variant's front end from its factory (Japanese, French, Spanish),
    // built once. inputProcessingFailed "<Language> G2P requested on a
    // non-<language> store" when the store's variant is another one, or when
    // no factory was given for it.
    std::shared_ptr<const RoveruZedLanguageFrontEnd> languageFrontEnd(RoveruZedVariant variant);
    // The Spanish exception lexicon, whatever the store's variant; the empty
    // lexicon while it cannot be had. Never fails.
    std::shared_ptr<const RoveruZedLexicon> spanishLexicon();

    // True when the options give a front-end factory for the variant.
    bool offersFrontEnd(RoveruZedVariant variant) const;

    // Drops models, vocabulary, voice packs, the repository folder, the
    // front ends and the Spanish lexicon (with its pause); the Mandarin
    // overrides and the options stay.
    void cleanup();

    RoveruZedVariant variant() const noexcept { return options_.variant; }
    const DownloadContext& context() const noexcept { return options_.context; }
    const std::optional<std::filesystem::path>& directory() const noexcept { return options_.directory; }

private:
    std::shared_ptr<const MandarinG2P> buildMandarin(const std::filesystem::path& repoDirectory) const;

    RoveruZedModelStoreOptions options_;
    mutable std::mutex mutex_;  // the fields below
    std::map<RoveruZedStage, std::shared_ptr<const mlrt::Model>> models_;
    std::shared_ptr<const RoveruZedVocab> vocab_;
    std::map<std::string, std::shared_ptr<const RoveruZedVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<const MandarinG2P> mandarinG2P_;
    std::shared_ptr<const RoveruZedLanguageFrontEnd> frontEnd_;
    MandarinCustomLexicon mandarinCustomLexicon_;
    const std::shared_ptr<RoveruZedSpanishLexicon> spanishLexicon_;
    std::mutex loadMutex_;  // one load (stages, a voice pack, a front end) at a time
};

}  // namespace ossavin
