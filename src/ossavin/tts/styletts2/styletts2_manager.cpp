/*
 * Produces audio samples from text, IPA or token ids in the voice of a reference recording.
 * initialize() builds the model store, phonemizer, mel extractor and synthesizer and keeps them in
 * parts_ under the mutex; synthesis calls copy that set and then work without the lock. Text is
 * turned into phonemes, split into chunks and encoded to ids, which the synthesizer combines with
 * the reference's mel. Before initialize() has completed, or after cleanup(), these calls are
 * refused with notInitialized.
 */
#include "ossavin/tts/styletts2/styletts2_manager.h"

#include "ossavin/shared/audio_converter.h"
#include "ossavin/tts/phoneme_chunker.h"
#include "ossavin/tts/styletts2/styletts2_error.h"
#include "ossavin/tts/styletts2/styletts2_resource_downloader.h"

namespace ossavin {

namespace fs = std::filesystem;

StyleTTS2Manager::StyleTTS2Manager(StyleTTS2ManagerOptions options) : options_(std::move(options)) {}

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(StyleTTS2ManagerOptions options) {
    // If initialize() throws, the unique_ptr destroys the half-built manager and the caller gets
    // only the exception.
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(options));
    manager->initialize();
    return manager;
}

bool StyleTTS2Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return parts_.synthesizer != nullptr;
}

StyleTTS2Manager::Parts StyleTTS2Manager::parts() const {
    std::lock_guard lock(mutex_);
    return parts_;
}

void StyleTTS2Manager::initialize() {
    // Availability hangs on the synthesizer, which is set last, so a call after a failed attempt
    // starts over, as does one after cleanup().
    if (isAvailable()) return;
    logger_.info(
        "StyleTTS2 phonemizer: lexicon lookup first, the neural G2P model for words it lacks. Pass IPA directly "
        "through synthesizeIpa when you have a better phonemizer.");
    auto store = std::make_shared<StyleTTS2ModelStore>(
        StyleTTS2StoreOptions{options_.location, options_.computeUnits, options_.maximumThreads});
    store->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        // Published early so that cleanup() can unload the models even when a later step throws.
        // isAvailable() still says false, since there is no synthesizer yet.
        parts_.store = store;
    }
    // The G2P model and the lexicon are read from the folder they were
    // downloaded to.
    const auto g2p = StyleTTS2ResourceDownloader::englishG2PModel(options_.location, options_.englishG2P);
    // This stands outside the try below: a failure to fetch the lexicon folder ends initialize(),
    // while a failure to load its contents only costs the lexicon lookup.
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache(options_.location);

    EnglishLexicons lexicons;
    try {
        LexiconAssetCache cache;
        cache.ensureLoaded(lexiconFolder, StyleTTS2TextCleaner::allowedTokens());
        lexicons = cache.lexicons();
        logger_.info("Loaded English lexicon cache: " + std::to_string(lexicons.word->size()) + " lower entries, " +
                     std::to_string(lexicons.caseSensitive->size()) + " case-sensitive entries");
    } catch (const std::exception& error) {
        logger_.warning(std::string("Lexicon cache load failed (") + error.what() + "); falling back to G2P-only path");
        lexicons = EnglishLexicons{};
    }
    // The lambda keeps its own copy of g2p, so the phonemizer can go on using the model after this
    // function returns.
    auto phonemizer = std::make_shared<const StyleTTS2Phonemizer>(
        std::move(lexicons), [g2p](const std::string& word) { return g2p->phonemize(word); });
    const StyleTTS2MelParameters mel{
        StyleTTS2Constants::melNFFT,   StyleTTS2Constants::melWinLength,        StyleTTS2Constants::melHopLength,
        StyleTTS2Constants::melNMels,  StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
        StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon};
    auto extractor = std::make_shared<const StyleTTS2MelExtractor>(mel);
    auto synthesizer = std::make_shared<const StyleTTS2Synthesizer>(store);
    {
        std::lock_guard lock(mutex_);
        // One assignment under the lock, so a reader sees the complete set or none of the three
        // later parts.
        parts_ = Parts{store, std::move(phonemizer), std::move(extractor), std::move(synthesizer)};
    }
    logger_.info("StyleTTS2 ready (compute units: " + std::string(mlrt::toString(options_.computeUnits)) + ")");
}

void StyleTTS2Manager::cleanup() {
    Parts old;
    {
        std::lock_guard lock(mutex_);
        // Only the swap happens under the lock; unloading runs after it, so isAvailable() and
        // parts() need not wait for it. A synthesis call already running holds its own shared
        // pointers, which keep the objects alive.
        old = std::exchange(parts_, Parts{});
    }
    if (old.store) old.store->unload();
}

StyleTTS2Manager::ReferenceMel StyleTTS2Manager::loadReference(const StyleTTS2MelExtractor& extractor,
                                                               const fs::path& file, bool requireFrames) const {
    std::vector<float> audio;
    // Only decoding and resampling errors are rewritten as unsupportedReferenceAudio; what the
    // extractor throws passes through unchanged.
    try {
        const AudioConverter converter(static_cast<double>(StyleTTS2Constants::sampleRate), false);
        audio = converter.resampleAudioFile(file, StyleTTS2Constants::maxReferenceSeconds);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::unsupportedReferenceAudio(error.what());
    }
    auto result = extractor.compute(audio);
    if (requireFrames && result.frames <= 0) {
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + file.filename().string() +
                                                        " yielded 0 mel frames");
    }
    return {std::move(result.mel), result.frames};
}

std::vector<float> StyleTTS2Manager::speakOne(const Parts& parts, std::span<const std::int32_t> ids,
                                              const fs::path& referenceAudio, float alpha, float beta,
                                              std::uint64_t noiseSeed) const {
    if (!parts.melExtractor || !parts.synthesizer) throw StyleTTS2Error::notInitialized();
    const ReferenceMel reference = loadReference(*parts.melExtractor, referenceAudio, true);
    return parts.synthesizer->synthesize(ids, reference.mel, reference.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::string_view text, const fs::path& referenceAudio, float alpha,
                                                float beta, std::uint64_t noiseSeed) const {
    // One snapshot serves the whole call, so a cleanup() in between cannot take the synthesizer
    // away between two chunks.
    const Parts current = parts();
    if (!current.phonemizer) throw StyleTTS2Error::notInitialized();
    const std::string phonemes = current.phonemizer->phonemize(text);
    const auto chunks = PhonemeChunker::chunk(phonemes, StyleTTS2Constants::maxPhonemeChunkChars);
    // No chunks or a single one: the full phoneme string is encoded, not the chunk.
    if (chunks.size() < 2) {
        const auto ids = StyleTTS2TextCleaner::encode(phonemes, true);
        return speakOne(current, ids, referenceAudio, alpha, beta, noiseSeed);
    }
    if (!current.melExtractor || !current.synthesizer) throw StyleTTS2Error::notInitialized();
    // The reference is decoded once and shared by all chunks, rather than once per chunk as
    // speakOne would do.
    const ReferenceMel reference = loadReference(*current.melExtractor, referenceAudio, true);
    std::vector<float> output;
    for (const auto& chunk : chunks) {
        const auto ids = StyleTTS2TextCleaner::encode(chunk, true);
        // Every chunk gets the same seed and style weights, and the pieces are joined in order
        // with no pause added.
        const auto piece =
            current.synthesizer->synthesize(ids, reference.mel, reference.frames, alpha, beta, noiseSeed);
        output.insert(output.end(), piece.begin(), piece.end());
    }
    return output;
}

// Bypasses the phonemizer and the chunker, so the whole IPA string goes to the synthesizer as one
// sequence.
std::vector<float> StyleTTS2Manager::synthesizeIpa(std::string_view ipa, const fs::path& referenceAudio, float alpha,
                                                   float beta, std::uint64_t noiseSeed) const {
    const auto ids = StyleTTS2TextCleaner::encode(ipa, true);
    return speakOne(parts(), ids, referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeTokenIds(std::span<const std::int32_t> tokenIds,
                                                        const fs::path& referenceAudio, float alpha, float beta,
                                                        std::uint64_t noiseSeed) const {
    return speakOne(parts(), tokenIds, referenceAudio, alpha, beta, noiseSeed);
}

// Takes a mel already computed, by referenceMel for example, so several calls can share one
// decoding of the file. Only the synthesizer is needed here.
std::vector<float> StyleTTS2Manager::synthesizeTokenIds(std::span<const std::int32_t> tokenIds,
                                                        const ReferenceMel& reference, float alpha, float beta,
                                                        std::uint64_t noiseSeed) const {
    const Parts current = parts();
    if (!current.synthesizer) throw StyleTTS2Error::notInitialized();
    return current.synthesizer->synthesize(tokenIds, reference.mel, reference.frames, alpha, beta, noiseSeed);
}

StyleTTS2Manager::ReferenceMel StyleTTS2Manager::referenceMel(const fs::path& referenceAudio) const {
    const Parts current = parts();
    if (!current.melExtractor) throw StyleTTS2Error::notInitialized();
    // With false, a recording too short for any frame is returned with its count of 0 instead of
    // raising an error.
    return loadReference(*current.melExtractor, referenceAudio, false);
}

}  // namespace ossavin
