#pragma once
// The public entry points of Chatterbox synthesis: ChatterboxManager (18
// languages) and ChatterboxNanoManager (English, with an output capacity).
// Each loads its model set once, on the first initialize() or synthesize(),
// and keeps it for its lifetime. Calls may come from any thread: first
// calls that overlap share one load (so two downloads never write one cache
// folder), a failed load leaves the manager empty for the next call to try
// again, and syntheses run side by side on the shared read-only set.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ossavin/download/download_context.h"
#include "ossavin/tts/chatterbox/chatterbox_models.h"
#include "ossavin/tts/chatterbox/chatterbox_nano_synthesizer.h"
#include "ossavin/tts/chatterbox/chatterbox_synthesizer.h"

namespace ossavin {

namespace chatterbox_detail {

// One model set, loaded at most once at a time: callers that arrive while a
// load runs wait for it and share its result or its error.
template <class Models>
class SharedModelLoad {
public:
    using Pointer = std::shared_ptr<const Models>;

    Pointer current() const {
        std::lock_guard lock(mutex_);
        return models_;
    }

    // The loaded set; runs `load` only when none is loaded or loading.
    // `loaded` tells whether this call ran the load.
    Pointer get(const std::function<Models()>& load, bool* loaded = nullptr) {
        std::unique_lock lock(mutex_);
        if (models_) return models_;
        if (pending_.valid()) {
            auto waiting = pending_;
            lock.unlock();
            return waiting.get();
        }
        std::promise<Pointer> promise;
        pending_ = promise.get_future().share();
        lock.unlock();
        try {
            Pointer models = std::make_shared<const Models>(load());
            lock.lock();
            models_ = models;
            pending_ = {};
            lock.unlock();
            promise.set_value(models);
            if (loaded) *loaded = true;
            return models;
        } catch (...) {
            lock.lock();
            pending_ = {};
            lock.unlock();
            promise.set_exception(std::current_exception());
            throw;
        }
    }

private:
    mutable std::mutex mutex_;
    Pointer models_;
    std::shared_future<Pointer> pending_;
};

}  // namespace chatterbox_detail

struct ChatterboxAudio {
    std::vector<float> samples;
    int sampleRate = ChatterboxConstants::sampleRate;
};

// "Synthesized 2.00s (50 tokens): prefill 12ms, decode 3.4ms/token, flow 20ms, vocoder 30ms"
std::string chatterboxSynthesisSummary(const ChatterboxSynthesizer::Result& result);

class ChatterboxManager {
public:
    using Audio = ChatterboxAudio;

    // directory: the models root (default: the context's synthesis cache).
    explicit ChatterboxManager(DownloadContext context = DownloadContext::standard(),
                               std::optional<std::filesystem::path> directory = std::nullopt,
                               ChatterboxGeometry geometry = {});

    // Loads the model set unless it is loaded; progress reaches the handler
    // of the call that runs the download.
    void initialize(const DownloadProgressHandler& progressHandler = {});
    bool isLoaded() const { return static_cast<bool>(models_.current()); }

    Audio synthesize(std::string_view text, std::string_view language = ChatterboxConstants::defaultLanguage,
                     const ChatterboxSynthesizer::Settings& settings = {}, std::uint64_t seed = 0);

private:
    std::shared_ptr<const ChatterboxModels> ensureLoaded(const DownloadProgressHandler& progressHandler);

    DownloadContext context_;
    std::optional<std::filesystem::path> directory_;
    ChatterboxGeometry geometry_;
    chatterbox_detail::SharedModelLoad<ChatterboxModels> models_;
};

class ChatterboxNanoManager {
public:
    using Audio = ChatterboxAudio;

    // The geometry defaults to the capacity's published sizes.
    explicit ChatterboxNanoManager(ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard,
                                   DownloadContext context = DownloadContext::standard(),
                                   std::optional<std::filesystem::path> directory = std::nullopt,
                                   std::optional<ChatterboxNanoGeometry> geometry = std::nullopt);

    void initialize(const DownloadProgressHandler& progressHandler = {});
    bool isLoaded() const { return static_cast<bool>(models_.current()); }
    ChatterboxNanoOutputCapacity outputCapacity() const noexcept { return capacity_; }

    Audio synthesize(std::string_view text, const ChatterboxNanoSynthesizer::Settings& settings = {},
                     std::uint64_t seed = 0);

private:
    std::shared_ptr<const ChatterboxNanoModels> ensureLoaded(const DownloadProgressHandler& progressHandler);

    ChatterboxNanoOutputCapacity capacity_;
    DownloadContext context_;
    std::optional<std::filesystem::path> directory_;
    ChatterboxNanoGeometry geometry_;
    chatterbox_detail::SharedModelLoad<ChatterboxNanoModels> models_;
};

}  // namespace ossavin
