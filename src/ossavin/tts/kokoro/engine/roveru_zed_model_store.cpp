/*
 * Loads one variant's models, vocabulary, voice packs and text front end on demand and keeps them
 * for sharing. loadMutex_ lets one slow load run at a time, while mutex_ guards the cached fields
 * and is held only briefly; where both are held, loadMutex_ is taken first. Results are handed out
 * as shared pointers, so work in progress survives a cleanup. loadIfNeeded must have run before
 * models, vocabulary, new voice packs or the Mandarin front end can be had, whereas the other
 * languages' front ends don't depend on it.
 */
#include "ossavin/tts/kokoro/engine/roveru_zed_model_store.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "ossavin/tts/kokoro/engine/roveru_zed_resource_downloader.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_g2pw_model.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_jieba_hmm.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "ossavin/tts/shared/model_folder_files.h"

namespace fs = std::filesystem;

namespace ossavin {

namespace {

constexpr const char* kStoreCategory = "RoveruZedModelStore";

std::string formatted(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

// The Spanish lexicon reads options_, because the parameter has been moved from.
RoveruZedModelStore::RoveruZedModelStore(RoveruZedModelStoreOptions options)
    : options_(std::move(options)),
      spanishLexicon_(std::make_shared<RoveruZedSpanishLexicon>(options_.context, options_.directory,
                                                                options_.spanishLexiconRetry)) {}

void RoveruZedModelStore::loadIfNeeded() {
    // Held to the end, so a second caller waits here and then finds the models loaded.
    std::lock_guard load(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        // Testing models_ alone is enough: models, vocabulary and folder are set together below
        // and cleared together in cleanup.
        if (!models_.empty()) return;
    }
    const DownloadLogger logger = options_.context.logger(kStoreCategory);
    const fs::path folder =
        RoveruZedResourceDownloader::ensureModels(options_.context, options_.variant, options_.directory);
    logger.info("Loading 7 RoveruZed models from " + folder.string() + "...");
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    // Collected locally so that a failure publishes nothing. If the third stage throws, the first
    // two are released and the next call starts over.
    std::map<RoveruZedStage, std::shared_ptr<const mlrt::Model>> models;
    for (const auto stage : allRoveruZedStages) {
        const fs::path bundle = insideModelFolder(folder, bundleName(stage));
        std::error_code ec;
        // Looks at the entry itself without following a link, so a link counts as present even if
        // its target is gone, and the load then has to deal with it.
        if (fs::symlink_status(bundle, ec).type() == fs::file_type::not_found)
            throw RoveruZedError::modelNotLoaded(std::string(bundleName(stage)));
        mlrt::ModelConfiguration configuration;
        configuration.computeUnits = options_.computeUnits.forStage(stage);
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        configuration.maximumThreads = options_.maximumThreads;
        const auto stageStarted = Clock::now();
        models.emplace(stage, mlrt::Model::load(bundle, configuration));
        const std::chrono::duration<double, std::milli> took = Clock::now() - stageStarted;
        logger.info("  loaded " + std::string(bundleName(stage)) + " in " + formatted("%.0f", took.count()) + " ms");
    }
    const std::chrono::duration<double> total = Clock::now() - started;
    logger.info("All 7 RoveruZed models loaded in " + formatted("%.2f", total.count()) + "s");
    auto vocab = std::make_shared<const RoveruZedVocab>(RoveruZedVocab::load(folder / "vocab.json"));
    logger.info("Loaded vocab (" + std::to_string(vocab->size()) + " entries)");
    {
        std::lock_guard lock(mutex_);
        // One lock covers all three, so no reader sees models without their vocabulary.
        models_ = std::move(models);
        vocab_ = std::move(vocab);
        repoDirectory_ = folder;
    }
    // Must follow the block above, because voicePack takes mutex_ itself and needs repoDirectory_.
    // If it throws, the models stay loaded and the pack is fetched when next asked for.
    voicePack(std::string(defaultVoice(options_.variant)));
}

// Takes only mutex_, so during a load it answers false at once and doesn't wait.
bool RoveruZedModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.size() == allRoveruZedStages.size() && vocab_;
}

std::shared_ptr<const mlrt::Model> RoveruZedModelStore::model(RoveruZedStage stage) const {
    std::lock_guard lock(mutex_);
    const auto it = models_.find(stage);
    if (it == models_.end()) throw RoveruZedError::modelNotLoaded(std::string(bundleName(stage)));
    // The caller shares ownership, so the model stays usable after a cleanup.
    return it->second;
}

std::shared_ptr<const RoveruZedVocab> RoveruZedModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw RoveruZedError::modelNotLoaded("vocab.json");
    return vocab_;
}

// Fetches and parses without holding mutex_. Two threads asking for the same new voice may both
// load it; the later one replaces the cached pack, and each caller keeps a valid one.
std::shared_ptr<const RoveruZedVoicePack> RoveruZedModelStore::voicePack(const std::string& voice) {
    fs::path repoDirectory;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = voicePacks_.find(voice); it != voicePacks_.end()) return it->second;
        if (!repoDirectory_) throw RoveruZedError::modelNotLoaded("voice pack (repo not initialized)");
        repoDirectory = *repoDirectory_;
    }
    const fs::path file =
        RoveruZedResourceDownloader::ensureVoicePack(options_.context, voice, repoDirectory, options_.variant);
    auto pack = std::make_shared<const RoveruZedVoicePack>(RoveruZedVoicePack::load(file));
    {
        std::lock_guard lock(mutex_);
        voicePacks_[voice] = pack;
    }
    options_.context.logger(kStoreCategory).info("Loaded voice pack '" + voice + "'");
    return pack;
}

std::shared_ptr<const MandarinG2P> RoveruZedModelStore::mandarinG2PPipeline() {
    fs::path repoDirectory;
    {
        std::lock_guard lock(mutex_);
        if (mandarinG2P_) return mandarinG2P_;
        if (options_.variant != RoveruZedVariant::mandarin)
            throw RoveruZedError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
        if (!repoDirectory_) throw RoveruZedError::modelNotLoaded("Mandarin G2P (repo not initialized)");
        repoDirectory = *repoDirectory_;
    }
    // Taken only after mutex_ has been released, in keeping with the lock order; a front end
    // already built is returned above without waiting for a load.
    std::lock_guard load(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        if (mandarinG2P_) return mandarinG2P_;  // built while this call waited
    }
    // Built without mutex_, so calls such as vocabulary don't wait for it.
    auto built = buildMandarin(repoDirectory);
    std::lock_guard lock(mutex_);
    if (!mandarinG2P_) {
        // The built object is const, so the overrides go into a copy. They are read here, under
        // the lock, so overrides set while the build was running are included.
        auto withLexicon = std::make_shared<MandarinG2P>(*built);
        withLexicon->setCustomLexicon(mandarinCustomLexicon_);
        mandarinG2P_ = std::move(withLexicon);
    }
    return mandarinG2P_;
}

// Only the pinyin dictionary is required, and a failure to load it ends the build. The jieba
// tables and the g2pW model are extras: a folder that can't be had, or a load that throws, leaves
// that part out.
std::shared_ptr<const MandarinG2P> RoveruZedModelStore::buildMandarin(const fs::path& repoDirectory) const {
    const DownloadLogger logger = options_.context.logger(kStoreCategory);
    const fs::path g2p = RoveruZedResourceDownloader::ensureMandarinG2P(options_.context, repoDirectory);
    auto dict = std::make_shared<const MandarinPinyinDict>(MandarinPinyinDict::load(
        g2p / RoveruZedConstants::g2pPinyinSingleFile, g2p / RoveruZedConstants::g2pPinyinPhrasesFile));
    std::optional<MandarinJiebaHmm> jieba;
    if (const auto folder = RoveruZedResourceDownloader::ensureMandarinJiebaHmm(options_.context, repoDirectory)) {
        try {
            auto tables = MandarinJiebaHmmTables::load(*folder);
            // The size is read before the tables are moved on the next line.
            logger.info("Loaded jieba HMM tables (emit chars=" + std::to_string(tables.emit().size()) + ")");
            jieba.emplace(std::move(tables));
        } catch (const std::exception& error) {
            logger.warning(std::string("Jieba HMM tables failed to parse (") + error.what() +
                           "); HMM segmentation disabled.");
        }
    }
    std::shared_ptr<MandarinG2pwModel> g2pw;
    if (const auto folder = RoveruZedResourceDownloader::ensureMandarinG2pw(options_.context, repoDirectory)) {
        try {
            g2pw = MandarinG2pwModel::load(*folder);
        } catch (const std::exception& error) {
            logger.info(std::string("g2pW load failed (") + error.what() + ") \u2014 Mandarin G2P will run dict-only");
        }
    }
    // Logged before the return statement, which moves all three parts away.
    logger.info("Loaded Mandarin G2P (phrases=" + std::to_string(dict->phrases().size()) +
                ", singles=" + std::to_string(dict->singles().size()) + ", jieba=" + (jieba ? "true" : "false") +
                ", g2pw=" + (g2pw ? "on" : "off") + ")");
    return std::make_shared<const MandarinG2P>(std::move(dict), std::move(jieba), std::move(g2pw));
}

void RoveruZedModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    // Kept even when no front end exists yet; mandarinG2PPipeline applies it when it builds one.
    mandarinCustomLexicon_ = std::move(lexicon);
    if (mandarinG2P_) {
        // A new front end with the new overrides; callers holding the old one finish with it.
        auto replaced = std::make_shared<MandarinG2P>(*mandarinG2P_);
        replaced->setCustomLexicon(mandarinCustomLexicon_);
        mandarinG2P_ = std::move(replaced);
    }
}

// A store serves a single variant, so one cached front end is enough once the variant has been
// checked.
std::shared_ptr<const RoveruZedLanguageFrontEnd> RoveruZedModelStore::languageFrontEnd(RoveruZedVariant variant) {
    const std::string name(rawValue(variant));
    {
        std::lock_guard lock(mutex_);
        if (options_.variant != variant) {
            std::string language = name;
            // toupper is undefined for negative values other than EOF, hence the cast to unsigned
            // char.
            language.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(language.front())));
            throw RoveruZedError::inputProcessingFailed(language + " G2P requested on a non-" + name + " store");
        }
        if (frontEnd_) return frontEnd_;
    }
    // Also guards the lookup below, as at throws out_of_range for a variant with no entry.
    if (!offersFrontEnd(variant))
        throw RoveruZedError::inputProcessingFailed("no " + name + " front end is available in this build");
    const auto& factory = options_.frontEnds.at(variant);
    // The factory runs under this mutex, so it must not call back into a load of the same store.
    std::lock_guard load(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        if (frontEnd_) return frontEnd_;  // built while this call waited
    }
    // The repository folder is worked out from the options and not read from repoDirectory_, so
    // this works before loadIfNeeded.
    const RoveruZedFrontEndRequest request{
        variant, options_.context, options_.directory,
        RoveruZedResourceDownloader::repositoryDirectory(options_.context, variant, options_.directory),
        spanishLexicon_};
    auto built = factory(request);
    if (!built) throw RoveruZedError::inputProcessingFailed("the " + name + " front end could not be built");
    std::lock_guard lock(mutex_);
    if (!frontEnd_) frontEnd_ = std::move(built);
    return frontEnd_;
}

std::shared_ptr<const RoveruZedLexicon> RoveruZedModelStore::spanishLexicon() { return spanishLexicon_->get(); }

// An entry holding an empty function counts as no front end.
bool RoveruZedModelStore::offersFrontEnd(RoveruZedVariant variant) const {
    const auto factory = options_.frontEnds.find(variant);
    return factory != options_.frontEnds.end() && factory->second;
}

// Doesn't take loadMutex_, so it needn't wait for a running load. The Mandarin overrides are kept
// for the next front end.
void RoveruZedModelStore::cleanup() {
    std::lock_guard lock(mutex_);
    models_.clear();
    vocab_.reset();
    voicePacks_.clear();
    repoDirectory_.reset();
    mandarinG2P_.reset();
    frontEnd_.reset();
    // The holder is emptied and not replaced, because Spanish front ends still in use share it.
    spanishLexicon_->reset();
}

}  // namespace ossavin
