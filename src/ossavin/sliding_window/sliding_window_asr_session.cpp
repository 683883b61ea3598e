/*
 * Keeps two maps keyed by audio source, one of sliding-window recognisers that share a single
 * loaded model set and one of engines that load their own models, and controls the lifetime of
 * both. createStream() loads the shared set on demand through loadModels() and hands it to the new
 * recogniser. Loading, starting, cancelling and resetting happen outside mutex_; entries are
 * swapped or moved out under the lock and dealt with after it. Two callers may therefore build for
 * one source at once, and the first to reach the map wins. loadMutex_ is taken before mutex_,
 * never the other way round.
 */
#include "ossavin/sliding_window/sliding_window_asr_session.h"

namespace ossavin {

// An empty std::function throws when it is called, so both members are filled here and later code
// calls them unchecked.
SlidingWindowAsrSession::SlidingWindowAsrSession(ModelLoader loader, EngineFactory factory)
    : loader_(std::move(loader)), factory_(std::move(factory)) {
    if (!loader_) {
        // Both steps name the same version and precision, because the load reads the folder that
        // the download returned.
        loader_ = [] {
            const auto folder =
                AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
            return AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
        };
    }
    if (!factory_) factory_ = [](StreamingModelVariant variant) { return createManager(variant); };
    logger_.info("Created new SlidingWindowAsrSession");
}

SlidingWindowAsrSession::~SlidingWindowAsrSession() {
    // Recognisers the session still owns must not go on decoding for nobody.
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
    {
        std::lock_guard lock(mutex_);
        streams.swap(streams_);
    }
    for (auto& [source, stream] : streams) stream->cancel();
}

bool SlidingWindowAsrSession::modelsLoaded() const {
    std::lock_guard lock(mutex_);
    return loadedModels_.has_value();
}

void SlidingWindowAsrSession::loadModels() {
    // Two callers asking at once load the models once.
    std::lock_guard load(loadMutex_);
    // Checked after loadMutex_ is held, so a caller that waited for another's load finds its
    // result here and does not load again.
    if (modelsLoaded()) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    // When the loader throws, loadedModels_ stays empty and loadMutex_ is released, so a later
    // call tries again.
    AsrModels models = loader_();
    {
        std::lock_guard lock(mutex_);
        loadedModels_ = std::move(models);
    }
    logger_.info("ASR models loaded successfully");
}

// An existing recogniser wins over the request: its configuration stays and the one passed in is
// ignored.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
    const std::string name = audioSourceName(source);
    if (auto existing = getStream(source)) {
        logger_.warning("Stream already exists for source: " + name + ". Returning existing stream.");
        return existing;
    }
    std::optional<AsrModels> models;
    {
        std::lock_guard lock(mutex_);
        models = loadedModels_;
    }
    if (!models) {
        loadModels();
        std::lock_guard lock(mutex_);
        models = loadedModels_;
    }
    // Still empty when a cleanup() on another thread dropped the models between the load and the
    // second read.
    if (!models) throw SlidingWindowAsrError::modelsNotLoaded();
    logger_.info("Creating new stream for source: " + name);
    // Nothing enters the map until the models are set and streaming has started, so a throw from
    // either step leaves the source free for another attempt. The models must come first, as
    // startStreaming() throws without them.
    auto stream = SlidingWindowAsrManager::create(config);
    stream->loadModels(*models);
    stream->startStreaming(source);
    std::shared_ptr<SlidingWindowAsrManager> stored;
    {
        std::lock_guard lock(mutex_);
        // Another caller may have created one while this one started.
        stored = streams_.emplace(source, stream).first->second;
    }
    // The losing recogniser is already running. If A and B both create one for the microphone and
    // A stores first, B's emplace changes nothing and yields A's; B cancels its own and returns
    // A's.
    if (stored != stream) stream->cancel();
    return stored;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(source);
    return it == streams_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::shared_ptr<SlidingWindowAsrManager> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(source);
        if (it == streams_.end()) return;
        removed = std::move(it->second);
        streams_.erase(it);
    }
    // Nobody can reach it through the session any more: stop its work.
    removed->cancel();
    logger_.info(std::string("Removed stream for source: ") + audioSourceName(source));
}

// Returns a snapshot: later additions and removals do not show in it, and its pointers keep the
// recognisers alive even after the session removes them.
std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

// Engines are looked up by source alone. Asking for nemotron560ms on a source that already holds a
// parakeetEou160ms engine returns the latter, with a warning.
std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    const std::string name = audioSourceName(source);
    if (auto existing = getEngine(source)) {
        logger_.warning("Engine already exists for source: " + name + ". Returning existing engine.");
        return existing;
    }
    logger_.info("Creating " + std::string(displayName(variant)) + " engine for source: " + name);
    std::shared_ptr<StreamingAsrManager> engine = factory_(variant);
    engine->loadModels();
    std::lock_guard lock(mutex_);
    // When another caller stored an engine first, that one is returned and this one is dropped.
    // The lock is declared after the engine pointer and so is released before it.
    return engines_.emplace(source, engine).first->second;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    auto it = engines_.find(source);
    return it == engines_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::shared_ptr<StreamingAsrManager> removed;  // released after the lock
    {
        std::lock_guard lock(mutex_);
        auto it = engines_.find(source);
        if (it == engines_.end()) return;
        removed = std::move(it->second);
        engines_.erase(it);
    }
    logger_.info(std::string("Removed engine for source: ") + audioSourceName(source));
}

void SlidingWindowAsrSession::cleanup() {
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
    {
        std::lock_guard lock(mutex_);
        streams.swap(streams_);
        engines.swap(engines_);
        loadedModels_.reset();
    }
    for (auto& [source, stream] : streams) {
        stream->cancel();
        logger_.info(std::string("Cancelled stream for source: ") + audioSourceName(source));
    }
    for (auto& [source, engine] : engines) {
        // A failing reset is swallowed so that the remaining engines are still reset.
        try {
            engine->reset();
        } catch (...) {}
        logger_.info(std::string("Reset engine for source: ") + audioSourceName(source));
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace ossavin
