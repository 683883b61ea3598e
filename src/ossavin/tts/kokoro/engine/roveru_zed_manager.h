#pragma once
// The Kokoro speech-synthesis engine for one language variant: text (or a
// phoneme string) in, 24 kHz mono speech out, as samples with details or as
// WAV bytes.
//
// A manager owns (or is handed) a model store, prepares the models and the
// variant's language assets, runs the variant's text front end, encodes the
// phonemes with the model vocabulary, takes the voice's style vectors for
// the phoneme count and runs the seven-stage pipeline. Text is never cut
// into chunks: more than 510 phonemes is an error.
//
// Text front ends by variant:
//   english   numbers spelled out, then the English phonemizer: the lexicon
//             file (when it can be had), the caller's overrides, and the
//             neural G2P model for words neither covers
//   mandarin  numbers rewritten as Chinese words in text without
//             ideographs; text still without ideographs is taken as
//             phonemes; otherwise the Mandarin front end
//   japanese  text made only of ASCII, Latin, IPA and punctuation is taken
//             as phonemes; otherwise the Japanese front end
//   spanish,  the front end of the language, whose result must hold a
//   french    letter (inputProcessingFailed otherwise)
// Japanese, Spanish and French front ends come from the factories in the
// options (by default roveruZedLanguageFrontEnds()); without one those
// variants can still synthesize phoneme strings.
//
// Thread safety: calls may come from several threads; each synthesis has
// its own tensors and they share the store and the English phonemizer.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ossavin/tts/g2p/g2p_model.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_language_front_ends.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_model_store.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_synthesizer.h"
#include "ossavin/tts/kokoro/g2p/english/roveru_zed_english_phonemizer.h"
#include "ossavin/tts/shared/lexicon_asset_cache.h"

namespace ossavin {

struct RoveruZedManagerOptions {
    RoveruZedVariant variant = RoveruZedVariant::english;
    // The variant's default voice when absent.
    std::optional<std::string> defaultVoice;
    // Used only when no store is given: the store's folder, placement,
    // download context and front ends.
    std::optional<std::filesystem::path> directory;
    RoveruZedComputeUnits computeUnits;
    DownloadContext context = DownloadContext::standard();
    std::map<RoveruZedVariant, RoveruZedFrontEndFactory> frontEnds = roveruZedLanguageFrontEnds();
    std::shared_ptr<RoveruZedModelStore> modelStore;
    // The neural English G2P model, shared by the engines that use it; one
    // over the shared G2P folder of the store's context when absent.
    std::shared_ptr<G2PModel> englishG2P;
};

struct RoveruZedFrontEndResult {
    std::optional<std::string> normalizedText;  // none when the input was taken as phonemes
    std::string phonemes;
};

class RoveruZedManager {
public:
    explicit RoveruZedManager(RoveruZedManagerOptions options = {});

    // Loads the store (downloading what is missing), then the variant's
    // assets: English G2P model and lexicon (the lexicon is optional), or
    // the French front end; then each voice to preload, in order.
    void initialize(const std::vector<std::string>& preloadVoices = {});
    bool isAvailable() const;

    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // Word -> phoneme string; the English phonemizer is rebuilt on next use.
    void setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon);
    // Releases the store's models, voice packs and front ends and the
    // English phonemizer; the next call loads again.
    void cleanup();

    RoveruZedSynthesisResult synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice = {},
                                                float speed = RoveruZedConstants::defaultSpeed);
    // 16-bit PCM mono WAV at 24000 Hz, samples clamped to -1...1.
    std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = {},
                                         float speed = RoveruZedConstants::defaultSpeed);
    std::string phonemes(const std::string& text);
    RoveruZedSynthesisResult synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                            const std::optional<std::string>& voice = {},
                                                            float speed = RoveruZedConstants::defaultSpeed);
    std::vector<std::uint8_t> synthesizeFromPhonemes(const std::string& phonemes,
                                                     const std::optional<std::string>& voice = {},
                                                     float speed = RoveruZedConstants::defaultSpeed);

    // The front end's result for the text, without synthesis.
    RoveruZedFrontEndResult resolveFrontend(const std::string& text);
    // True when every Unicode scalar of a non-empty text is ASCII printable,
    // Latin, IPA, Greek, a phonetic extension or general punctuation (no digits).
    static bool looksLikePrecomputedJapaneseIPA(std::string_view text);

    const std::shared_ptr<RoveruZedModelStore>& store() const noexcept { return store_; }

private:
    RoveruZedSynthesisResult run(const std::string& phonemes, const std::optional<std::string>& voice, float speed);
    std::shared_ptr<const RoveruZedEnglishPhonemizer> ensureEnglishPhonemizer();
    static std::vector<std::uint8_t> wav(const RoveruZedSynthesisResult& result);

    RoveruZedVariant variant_;
    std::shared_ptr<RoveruZedModelStore> store_;
    std::shared_ptr<G2PModel> englishG2P_;
    LexiconAssetCache englishLexiconCache_;
    mutable std::mutex mutex_;  // the fields below
    std::string defaultVoice_;
    std::unordered_map<std::string, std::string> englishCustomLexicon_;
    std::shared_ptr<const RoveruZedEnglishPhonemizer> englishPhonemizer_;
    // Counts changes of the overrides and clean-ups, so a phonemizer built
    // from older overrides is never cached.
    std::uint64_t englishGeneration_ = 0;
};

}  // namespace ossavin
