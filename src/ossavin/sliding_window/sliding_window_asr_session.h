#pragma once
// Runs several streaming recognisers side by side, one per audio source
// (microphone, system audio): loads the Parakeet model set once and hands the
// same loaded models to every sliding-window recogniser it creates, and keeps
// at most one recogniser of the streaming contract per source.
//
// Any thread may call any operation; the lock is never held while models
// load or recognisers start, stop or reset. Removing a recogniser from the
// session stops its work: a removed sliding-window recogniser is cancelled.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ossavin/asr/parakeet/asr_models.h"
#include "ossavin/sliding_window/sliding_window_asr_manager.h"
#include "ossavin/asr/streaming/streaming_asr_manager.h"
#include "ossavin/streaming_variants/streaming_model_variant.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

class SlidingWindowAsrSession {
public:
    // Fetches and loads the shared model set.
    using ModelLoader = std::function<AsrModels()>;
    // Makes a new, unloaded recogniser for a variant.
    using EngineFactory = std::function<std::shared_ptr<StreamingAsrManager>(StreamingModelVariant)>;

    // The default loader downloads (when missing) and loads the version-3
    // int8 set into the default cache; the default factory is the catalogue.
    explicit SlidingWindowAsrSession(ModelLoader loader = {}, EngineFactory factory = {});
    ~SlidingWindowAsrSession();

    void loadModels();
    // The source's recogniser, created, given the shared models and started
    // when it has none (an existing one is returned as it is, with a warning).
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Removes and cancels the source's recogniser.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    void removeEngine(AudioSource source);

    // Cancels every recogniser, resets every engine, forgets them and the
    // models; the session can be used again.
    void cleanup();

    bool modelsLoaded() const;

private:
    AppLogger logger_{"SlidingWindowSession"};
    ModelLoader loader_;
    EngineFactory factory_;
    std::mutex loadMutex_;  // one model load at a time; held only by loadModels
    mutable std::mutex mutex_;
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace ossavin
