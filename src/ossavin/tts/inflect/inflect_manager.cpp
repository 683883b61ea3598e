/*
 * Speaks English text or a phoneme string by cutting the phonemes into chunks and joining the
 * audio of the chunks with silence. synthesize() only turns text into phonemes and passes them to
 * synthesizeIpa(), which does the audio work. initialize() has to run first and publishes the
 * synthesizer before the phonemizer, so phoneme strings can be spoken while the front end is still
 * being built. The shared state is one bundle of pointers behind a mutex; speaking calls copy it
 * and then work without the lock.
 */
#include "ossavin/tts/inflect/inflect_manager.h"

#include "base/concurrency/cancellation.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "ossavin/tts/g2p/g2p_model.h"
#include "ossavin/tts/phoneme_chunker.h"
#include "ossavin/tts/styletts2/styletts2_manager.h"
#include "ossavin/tts/styletts2/styletts2_resource_downloader.h"

namespace ossavin {

namespace {

std::string diagnostic(const std::exception& error) {
    if (const auto* typed = dynamic_cast<const base::Error*>(&error))
        return typed->domain() + "." + typed->caseLabel() + ": " + typed->what();
    return error.what();
}

}  // namespace

InflectManager::InflectManager(InflectManagerOptions options) : options_(std::move(options)) {}

std::unique_ptr<InflectManager> InflectManager::downloadAndCreate(InflectVariant variant, TtsModelLocation location,
                                                                  mlrt::ComputeUnits computeUnits) {
    InflectManagerOptions options;
    options.variant = variant;
    options.location = std::move(location);
    options.computeUnits = computeUnits;
    auto manager = std::make_unique<InflectManager>(std::move(options));
    manager->initialize();
    return manager;
}

bool InflectManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return parts_.synthesizer != nullptr;
}

// The copied pointers keep the parts alive for a call that is under way when cleanup() empties the
// bundle.
InflectManager::Parts InflectManager::parts() const {
    std::lock_guard lock(mutex_);
    return parts_;
}

std::shared_ptr<const StyleTTS2Phonemizer> InflectManager::buildFrontEnd() const {
    // The G2P model and the lexicon are read from the folder they were
    // downloaded to.
    const auto g2p = StyleTTS2ResourceDownloader::englishG2PModel(options_.location, options_.englishG2P);
    const auto lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache(options_.location);
    std::unordered_set<std::string> allowed;
    for (char32_t c : InflectSymbols::symbols()) {
        std::string token;
        base::text::appendScalar(token, c);
        allowed.insert(std::move(token));
    }
    LexiconAssetCache cache;
    cache.ensureLoaded(lexiconFolder, allowed);
    EnglishLexicons lexicons = cache.lexicons();
    logger_.info("Inflect " + std::string(rawValue(options_.variant)) + " ready — lexicon " +
                 std::to_string(lexicons.word->size()) + " entries, compute " +
                 std::string(mlrt::toString(options_.computeUnits)));
    // The callback holds its own copy of g2p, so the model stays alive as long as the phonemizer.
    // The lexicons are moved only here, after the log line has read their size.
    return std::make_shared<const StyleTTS2Phonemizer>(std::move(lexicons),
                                                       [g2p](const std::string& word) { return g2p->phonemize(word); });
}

void InflectManager::initialize() {
    if (isAvailable()) return;
    auto store = std::make_shared<InflectModelStore>(
        InflectStoreOptions{options_.variant, options_.location, options_.computeUnits, options_.maximumThreads});
    store->loadIfNeeded();
    auto synthesizer = std::make_shared<const InflectSynthesizer>(store, options_.variant);
    {
        std::lock_guard lock(mutex_);
        parts_.store = store;
        parts_.synthesizer = synthesizer;
    }
    // Built without holding the lock, since this may download and read files; other calls go on
    // meanwhile.
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    try {
        phonemizer = buildFrontEnd();
    } catch (const std::exception& error) {
        logger_.warning("English frontend load failed (" + diagnostic(error) +
                        "); text synthesis unavailable, use synthesizeIpa. Detail: " + error.what());
        // An empty phonemizer still fills the slot, so synthesize() gets past its notInitialized
        // check. isAvailable() is already true by now, so a further initialize() returns at once
        // and the front end is tried again only after cleanup().
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(EnglishLexicons{}, nullptr);
    }
    std::lock_guard lock(mutex_);
    parts_.phonemizer = std::move(phonemizer);
}

void InflectManager::cleanup() {
    Parts old;
    {
        std::lock_guard lock(mutex_);
        // Only the swap happens under the lock. Unloading waits for the store's own mutex, which a
        // model load can hold for long, and must not block parts() meanwhile.
        old = std::exchange(parts_, Parts{});
    }
    if (old.store) old.store->unload();
}

// At 24 kHz a millisecond is 24 samples, so 6720 is 280 ms. The chunk "no, " is trimmed to "no,"
// and gives 2160 samples (90 ms); an empty chunk gets the default 1920 (80 ms).
std::size_t InflectManager::pauseSamples(std::string_view chunk) {
    const std::string trimmed = base::text::trimmed(chunk, base::text::CharacterSet::whitespaces());
    const auto clusters = base::text::graphemes(trimmed);
    const std::string_view last = clusters.empty() ? std::string_view() : clusters.back();
    if (last == "?") return 6720;
    if (last == "!") return 5760;
    if (last == ".") return 5280;
    if (last == ";") return 3840;
    if (last == ":") return 3120;
    if (last == ",") return 2160;
    return 1920;
}

std::vector<float> InflectManager::synthesize(std::string_view text, std::uint64_t noiseSeed) const {
    const Parts current = parts();
    if (!current.phonemizer) throw InflectError::notInitialized();
    std::string phonemes;
    try {
        phonemes = current.phonemizer->phonemize(text);
    } catch (const base::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw InflectError::phonemizationFailed(diagnostic(error));
    }
    return synthesizeIpa(phonemes, noiseSeed);
}

std::vector<float> InflectManager::synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed) const {
    const Parts current = parts();
    if (!current.synthesizer) throw InflectError::notInitialized();
    const auto chunks = PhonemeChunker::chunk(ipa, InflectConstants::maxPhonemeChunkChars);
    if (chunks.empty()) throw InflectError::inputProcessingFailed("no speakable phonemes in input");
    std::vector<float> output;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto ids = InflectSymbols::intersperse(InflectSymbols::sequence(chunks[i]));
        // A chunk with at most one id is left out together with the pause before it.
        if (ids.size() <= 1) continue;
        if (i > 0) output.insert(output.end(), pauseSamples(chunks[i - 1]), 0.0f);
        // The seed follows the chunk's index, so a skipped chunk does not shift the noise of later
        // ones. With seed 7 and two chunks, the first ending in ".", the output is audio with seed
        // 7, 5280 zeros, then audio with seed 8.
        const auto samples = current.synthesizer->synthesize(ids, options_.noiseScale, options_.speed, noiseSeed + i);
        output.insert(output.end(), samples.begin(), samples.end());
    }
    if (output.empty()) throw InflectError::inputProcessingFailed("synthesis produced no audio");
    return output;
}

}  // namespace ossavin
