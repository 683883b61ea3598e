/*
 * Supplies one factory per language, each turning a store's request into a front end whose
 * normalize result is meant to be fed to phonemize; phonemize doesn't normalize by itself. The
 * Japanese dictionary and the French lexicon are fetched while the factory runs. The Spanish
 * lexicon and the multilingual model are left until a text needs them. The French front ends made
 * from one table share a single multilingual model through a common holder.
 */
#include "ossavin/tts/kokoro/engine/roveru_zed_language_front_ends.h"

#include <mutex>
#include <optional>
#include <string>

#include "ossavin/tts/kokoro/engine/roveru_zed_resource_downloader.h"
#include "ossavin/tts/kokoro/g2p/french/french_g2p.h"
#include "ossavin/tts/kokoro/g2p/japanese/japanese_g2p.h"
#include "ossavin/tts/kokoro/g2p/japanese/japanese_mecab_dictionary.h"
#include "ossavin/tts/kokoro/g2p/japanese/japanese_text_normalizer.h"
#include "ossavin/tts/kokoro/g2p/romance_number_normalizer.h"
#include "ossavin/tts/kokoro/g2p/roveru_zed_lexicon.h"
#include "ossavin/tts/kokoro/g2p/spanish/spanish_g2p.h"

namespace fs = std::filesystem;

namespace ossavin {

namespace {

constexpr const char* kFrontEndCategory = "RoveruZedModelStore";

// Both members are mutable because the interface is const while the G2P object is not. The mutex
// lets one phonemize call in at a time, so threads sharing the front end take turns; normalize
// touches no member and needs no lock.
class JapaneseFrontEnd : public RoveruZedLanguageFrontEnd {
public:
    explicit JapaneseFrontEnd(const fs::path& folder) : g2p_(folder) {}
    std::string normalize(const std::string& text) const override {
        return japanese_cutlet::foldingHalfWidthForms(text);
    }
    std::string phonemize(const std::string& normalized) const override {
        std::lock_guard lock(mutex_);
        return g2p_.phonemize(normalized);
    }

private:
    mutable std::mutex mutex_;
    mutable JapaneseG2P g2p_;
};

class FrenchFrontEnd : public RoveruZedLanguageFrontEnd {
public:
    // Takes over the lexicon and the fallback, so the front end depends on nothing that belongs to
    // the factory call.
    FrenchFrontEnd(RoveruZedLexicon lexicon, FrenchG2P::Fallback fallback)
        : g2p_(std::move(lexicon), std::move(fallback)) {}
    std::string normalize(const std::string& text) const override {
        return RomanceNumberNormalizer::normalize(text, RomanceNumberNormalizer::Language::french);
    }
    // FrenchG2P serialises its own calls.
    std::string phonemize(const std::string& normalized) const override { return g2p_.phonemize(normalized); }

private:
    mutable FrenchG2P g2p_;
};

class SpanishFrontEnd : public RoveruZedLanguageFrontEnd {
public:
    explicit SpanishFrontEnd(std::shared_ptr<RoveruZedSpanishLexicon> lexicon) : lexicon_(std::move(lexicon)) {}
    std::string normalize(const std::string& text) const override {
        return RomanceNumberNormalizer::normalize(text, RomanceNumberNormalizer::Language::spanish);
    }
    std::string phonemize(const std::string& normalized) const override {
        // Asks the holder on every call and keeps no lexicon of its own, so the front end goes on
        // working after the store has reset the holder.
        return SpanishG2P::phonemize(normalized, *lexicon_->get());
    }

private:
    // The same holder the store passes in its request, not a copy.
    std::shared_ptr<RoveruZedSpanishLexicon> lexicon_;
};

// The multilingual model, made over the request's G2P folder on first use
// unless the caller shared one.
class MultilingualModelHolder {
public:
    explicit MultilingualModelHolder(std::shared_ptr<MultilingualG2PModel> model) : model_(std::move(model)) {}
    // The lock stays held while the model is made, so simultaneous first calls end up with one
    // model. Only the folder of the call that makes it counts; it is ignored once a model exists
    // or when the caller supplied one.
    std::shared_ptr<MultilingualG2PModel> get(const fs::path& g2pFolder) {
        std::lock_guard lock(mutex_);
        if (!model_) {
            MultilingualG2PModelOptions options;
            options.folder = g2pFolder;
            model_ = std::make_shared<MultilingualG2PModel>(std::move(options));
        }
        return model_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<MultilingualG2PModel> model_;
};

}  // namespace

std::map<RoveruZedVariant, RoveruZedFrontEndFactory> roveruZedLanguageFrontEnds(
    RoveruZedLanguageFrontEndOptions options) {
    // Made once, outside the factory, so a French front end rebuilt after a store's cleanup finds
    // the model already there.
    auto multilingual = std::make_shared<MultilingualModelHolder>(std::move(options.multilingualG2P));
    std::map<RoveruZedVariant, RoveruZedFrontEndFactory> factories;
    factories[RoveruZedVariant::japanese] = [](const RoveruZedFrontEndRequest& request) {
        // The assets must be in place before the front end is constructed, since its G2P object is
        // given the folder at once.
        const fs::path folder = RoveruZedResourceDownloader::ensureJapaneseG2P(
            request.context, request.repoDirectory,
            [](const std::string& name, const fs::path& file) { JapaneseMecabDictionary::validateAsset(name, file); });
        auto frontEnd = std::make_shared<const JapaneseFrontEnd>(folder);
        request.context.logger(kFrontEndCategory).info("Loaded Japanese G2P (MeCab + Cutlet)");
        return frontEnd;
    };
    factories[RoveruZedVariant::french] = [multilingual](const RoveruZedFrontEndRequest& request) {
        const fs::path file = RoveruZedResourceDownloader::ensureLexiconCache(
            request.context, std::string(RoveruZedConstants::frenchLexiconCacheFile), request.directory);
        auto lexicon = RoveruZedLexicon::load(file);
        // Read now because the lexicon is moved into the front end before the count is logged.
        const std::size_t entries = lexicon.lower.size();
        const DownloadContext& context = request.context;
        const auto directory = request.directory;
        // The model is looked for in the folder that holds the lexicon file.
        const fs::path g2pFolder = file.parent_path();
        // The fallback may outlive the store's call: it keeps its own context.
        auto fallback = [multilingual, context, directory, g2pFolder](const std::string& word) {
            // Runs for each word that reaches the fallback, ahead of the model's use, so the
            // assets are first fetched when a word needs them.
            RoveruZedResourceDownloader::ensureMultilingualG2PAssets(context, directory);
            const auto symbols = multilingual->get(g2pFolder)->phonemize(word, MultilingualG2PLanguage::french);
            // An empty optional means the model has no reading for the word, which differs from a
            // reading that is an empty string. Symbols are otherwise joined without separators:
            // "b", "o" gives "bo".
            if (!symbols) return std::optional<std::string>();
            std::string joined;
            for (const auto& symbol : *symbols) joined += symbol;
            return std::optional<std::string>(std::move(joined));
        };
        auto frontEnd = std::make_shared<const FrenchFrontEnd>(std::move(lexicon), std::move(fallback));
        context.logger(kFrontEndCategory).info("Loaded French G2P (" + std::to_string(entries) + " lexicon entries)");
        return frontEnd;
    };
    factories[RoveruZedVariant::spanish] = [](const RoveruZedFrontEndRequest& request) {
        // Nothing is loaded here; the lexicon comes with the first phonemize call.
        return std::make_shared<const SpanishFrontEnd>(request.spanishLexicon);
    };
    return factories;
}

}  // namespace ossavin
