/*
 * Turns text or phoneme strings into speech samples or WAV bytes. Text passes through
 * resolveFrontend to become phonemes and then joins the path that phoneme input takes directly:
 * run encodes it, picks the voice's style and calls the synthesizer, and wav converts the samples
 * if bytes are wanted. Since run loads the store itself, initialize is an optional way to do the
 * slow work early. The default voice, the English overrides and the cached phonemizer are shared
 * between threads under mutex_.
 */
#include "ossavin/tts/kokoro/engine/roveru_zed_manager.h"

#include "ossavin/shared/audio_wav.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_resource_downloader.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"

namespace ossavin {

namespace {

// A store handed in wins, and the folder, placement, context and front ends in the options are
// then ignored. It should be of the manager's own variant: the store refuses to build a front end
// for another one.
std::shared_ptr<RoveruZedModelStore> storeFor(RoveruZedManagerOptions& options) {
    if (options.modelStore) return options.modelStore;
    RoveruZedModelStoreOptions store;
    store.variant = options.variant;
    store.directory = options.directory;
    store.computeUnits = options.computeUnits;
    store.context = options.context;
    // Moved out of the caller's options, which is why they are taken by non-const reference;
    // nothing reads this field afterwards.
    store.frontEnds = std::move(options.frontEnds);
    return std::make_shared<RoveruZedModelStore>(std::move(store));
}

std::shared_ptr<G2PModel> englishG2PFor(const RoveruZedManagerOptions& options, const RoveruZedModelStore& store) {
    if (options.englishG2P) return options.englishG2P;
    G2PModelOptions g2p;
    // Taken from the store and not from the options, so that a store handed in and the G2P model
    // agree on the models folder.
    const auto models = store.directory() ? *store.directory() : store.context().speechCacheRoot / "Models";
    g2p.folder = models / folderName(Repo::kokoro);
    return std::make_shared<G2PModel>(std::move(g2p));
}

}  // namespace

// Members are initialized in the order of their declaration, so store_ is ready when englishG2PFor
// reads it. The free function defaultVoice needs its namespace because the member of that name
// hides it.
RoveruZedManager::RoveruZedManager(RoveruZedManagerOptions options)
    : variant_(options.variant),
      store_(storeFor(options)),
      englishG2P_(englishG2PFor(options, *store_)),
      defaultVoice_(options.defaultVoice ? *options.defaultVoice : std::string(ossavin::defaultVoice(variant_))) {}

void RoveruZedManager::initialize(const std::vector<std::string>& preloadVoices) {
    // Comes before everything else, since the voice packs at the end need the repository folder
    // that this sets.
    store_->loadIfNeeded();
    const DownloadContext& context = store_->context();
    switch (variant_) {
        case RoveruZedVariant::english:
            RoveruZedResourceDownloader::ensureG2PAssets(context, store_->directory());
            englishG2P_->loadIfNeeded();
            // The result is ignored because the lexicon is optional; the English phonemizer can
            // work from the overrides and the neural model.
            RoveruZedResourceDownloader::ensureEnglishLexicon(context, store_->directory());
            break;
        case RoveruZedVariant::mandarin:
        case RoveruZedVariant::japanese:
            // Built on first use.
            break;
        case RoveruZedVariant::spanish:
        case RoveruZedVariant::french:
            // The language's front end fetches its own lexicon and models;
            // without one the engine still speaks phoneme strings.
            if (!store_->offersFrontEnd(variant_)) break;
            // Called for its effect: the store keeps the front end it builds, so the first
            // synthesis finds it ready.
            store_->languageFrontEnd(variant_);
            // French words outside the lexicon need the multilingual model.
            if (variant_ == RoveruZedVariant::french)
                RoveruZedResourceDownloader::ensureMultilingualG2PAssets(context, store_->directory());
            break;
    }
    // The store caches each pack. A voice that fails to load ends the call, and those after it in
    // the list are not loaded.
    for (const auto& voice : preloadVoices) store_->voicePack(voice);
}

bool RoveruZedManager::isAvailable() const { return store_->isLoaded(); }

void RoveruZedManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string RoveruZedManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so a later setDefaultVoice can't alter what the caller
    // holds.
    return defaultVoice_;
}

void RoveruZedManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

void RoveruZedManager::setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon) {
    std::lock_guard lock(mutex_);
    englishCustomLexicon_ = std::move(lexicon);
    englishPhonemizer_.reset();
    // Dropping the phonemizer isn't enough: a build already under way holds the old overrides, and
    // the new number keeps it from being stored.
    ++englishGeneration_;
}

// The overrides and the default voice are kept, so the next phonemizer is built with the same
// overrides.
void RoveruZedManager::cleanup() {
    store_->cleanup();
    std::lock_guard lock(mutex_);
    englishPhonemizer_.reset();
    ++englishGeneration_;
}

RoveruZedSynthesisResult RoveruZedManager::run(const std::string& phonemes, const std::optional<std::string>& voice,
                                               float speed) {
    // Checked first, so a bad speed fails before anything is downloaded or loaded.
    RoveruZedSynthesizer::requireSpeed(speed);
    store_->loadIfNeeded();
    const auto vocab = store_->vocabulary();
    const auto pack = store_->voicePack(voice ? *voice : defaultVoice());
    const auto ids = vocab->encode(phonemes);
    // The style is chosen by the phoneme length of the string, not by the number of ids.
    const auto style = pack->slice(RoveruZedVocab::phonemeLength(phonemes));
    auto result = RoveruZedSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *store_);
    result.phonemes = phonemes;
    return result;
}

RoveruZedSynthesisResult RoveruZedManager::synthesizeDetailed(const std::string& text,
                                                              const std::optional<std::string>& voice, float speed) {
    auto frontEnd = resolveFrontend(text);
    auto result = run(frontEnd.phonemes, voice, speed);
    // Only the text path fills this in; run has already recorded the phonemes.
    result.normalizedText = std::move(frontEnd.normalizedText);
    return result;
}

std::vector<std::uint8_t> RoveruZedManager::wav(const RoveruZedSynthesisResult& result) {
    try {
        return AudioWAV::data(result.samples, result.sampleRate, false);
    } catch (const std::exception& error) {
        // Callers see one error type for a failed conversion, with the original message kept.
        throw RoveruZedError::audioConversionFailed(error.what());
    }
}

std::vector<std::uint8_t> RoveruZedManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                       float speed) {
    return wav(synthesizeDetailed(text, voice, speed));
}

std::string RoveruZedManager::phonemes(const std::string& text) { return resolveFrontend(text).phonemes; }

// No front end is involved, so this also works for a variant that has none.
RoveruZedSynthesisResult RoveruZedManager::synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed) {
    return run(phonemes, voice, speed);
}

std::vector<std::uint8_t> RoveruZedManager::synthesizeFromPhonemes(const std::string& phonemes,
                                                                   const std::optional<std::string>& voice,
                                                                   float speed) {
    return wav(synthesizeFromPhonemesDetailed(phonemes, voice, speed));
}

}  // namespace ossavin
