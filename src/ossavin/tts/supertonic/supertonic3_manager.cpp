/*
 * Builds a model store and a synthesizer off to the side, publishes both together under the lock,
 * and speaks by copying the pair out and working on the copies. A text goes through chunks(),
 * which applies the character limit and then the models' own row limit, and the pieces run one
 * after another, their samples appended to a single result. synthesize() needs a finished
 * initialize() before it; cleanup() takes the pair away, after which initialize() can build a new
 * one.
 */
#include "ossavin/tts/supertonic/supertonic3_manager.h"

#include <algorithm>
#include <cmath>

namespace ossavin {

namespace {

namespace C = Supertonic3Constants;

}  // namespace

Supertonic3Manager::Supertonic3Manager(Options options, DownloadContext context)
    : options_(std::move(options)), context_(std::move(context)) {}

// No progress handler is passed on, so a download started here reports no progress. If
// initialize() throws, the half-made manager is destroyed and the caller gets only the error.
std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(Options options, DownloadContext context) {
    auto manager = std::make_unique<Supertonic3Manager>(std::move(options), std::move(context));
    manager->initialize();
    return manager;
}

bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void Supertonic3Manager::initialize(const DownloadProgressHandler& progressHandler) {
    {
        std::lock_guard lock(mutex_);
        if (synthesizer_) return;
    }
    // The store stays local until everything has loaded, so a failure in any step below leaves the
    // manager's fields as they were.
    auto store = std::make_shared<Supertonic3ModelStore>(context_, options_.directory, options_.computeUnits,
                                                         options_.vectorEstimator, options_.maximumThreads);
    store->loadIfNeeded(progressHandler);
    if (!store->repoDirectory()) throw Supertonic3Error::notInitialized();
    auto processor = Supertonic3UnicodeProcessor::load(store->unicodeIndexerURL());
    auto synthesizer = std::make_shared<const Supertonic3Synthesizer>(store, std::move(processor), options_.noise);
    {
        // Both fields change under one lock, so synthesize() cannot pick up a store from one load
        // and a synthesizer from another.
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info(std::string("Supertonic-3 ready (compute units: ") + mlrt::toString(options_.computeUnits) + ")");
}

void Supertonic3Manager::cleanup() {
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        // The store is moved out first and unloaded after the lock is released. unload() waits for
        // the store's own lock, which can be held through a model load, and isAvailable() should
        // not have to wait for that too.
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

std::vector<std::string> Supertonic3Manager::chunks(const std::string& text, const std::string& language) {
    const bool cjk = std::find(C::cjkLanguages.begin(), C::cjkLanguages.end(), language) != C::cjkLanguages.end();
    const auto chunked = Supertonic3TextChunker::chunk(
        text, static_cast<std::size_t>(cjk ? C::maxChunkLengthCJK : C::maxChunkLengthLatin));
    // Tested before the language, so an empty text in an unsupported language is reported as
    // emptyText.
    if (chunked.empty()) throw Supertonic3Error::emptyText();
    if (std::find(C::availableLanguages.begin(), C::availableLanguages.end(), language) ==
        C::availableLanguages.end()) {
        throw Supertonic3Error::unsupportedLanguage(language);
    }
    // A chunk of characters can still hold more code points than the models
    // read (a long unbroken word, or text that normalising expands): such a
    // chunk is cut again so that nothing past the text row is lost.
    std::vector<std::string> out;
    for (const auto& chunk : chunked) {
        for (auto& piece : Supertonic3UnicodeProcessor::splitToFit(chunk, language)) out.push_back(std::move(piece));
    }
    return out;
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                          const Supertonic3VoiceStyle& style, int totalSteps,
                                                          float speed, float silenceDuration) const {
    // These copies keep both objects alive to the end of the call, even if cleanup() drops the
    // manager's own pointers meanwhile.
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
        store = store_;
    }
    if (!synthesizer || !store) throw Supertonic3Error::notInitialized();
    const auto pieces = chunks(text, language);

    // The pause is sized before any audio is made; a value that is not a
    // finite number of seconds within the limit would size nothing sensible.
    if (!std::isfinite(silenceDuration) || silenceDuration > C::maxSilenceSeconds) {
        throw Supertonic3Error::inferenceFailed("silence", "silence duration is not a finite number of seconds up to " +
                                                               std::to_string(static_cast<int>(C::maxSilenceSeconds)));
    }
    // NaN and infinity have no integer value, so the check above has to come before this cast. The
    // cast drops any fraction: 0.5 s at 44100 Hz gives 22050 samples. A negative count becomes 0,
    // because the later cast to size_t would turn it into a huge insert.
    const auto silenceLength = std::max<std::int64_t>(
        static_cast<std::int64_t>(silenceDuration * static_cast<float>(store->config().ae.sampleRate)), 0);

    // The first piece runs outside the loop so that silence falls only between pieces. Pieces of
    // 1.0, 2.0 and 1.5 s with a 0.5 s silence give 1.0 + 2.5 + 2.0 = 5.5 s.
    auto first = synthesizer->infer(pieces[0], language, style, totalSteps, speed);
    Result result{std::move(first.samples), first.duration};
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const auto next = synthesizer->infer(pieces[i], language, style, totalSteps, speed);
        result.samples.insert(result.samples.end(), static_cast<std::size_t>(silenceLength), 0.0f);
        result.samples.insert(result.samples.end(), next.samples.begin(), next.samples.end());
        result.duration += next.duration + silenceDuration;
    }
    return result;
}

}  // namespace ossavin
