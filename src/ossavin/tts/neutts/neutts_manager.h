#pragma once
// The NeuTTS engine's entry: speaks English text with one of four preset
// speakers and seven emotions at 24 kHz. The model set loads on the first
// initialize() or synthesize() and then stays; each synthesis builds its own
// decode state, so calls may overlap. Overlapping first calls share one load.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/neutts/neutts_models.h"
#include "ossavin/tts/neutts/neutts_synthesizer.h"
#include "ossavin/tts/neutts/neutts_types.h"

namespace ossavin {

class NeuTtsManager {
public:
    struct Options {
        // The models root holding "neutts-2e"; absent: the synthesis cache's "Models".
        std::optional<std::filesystem::path> directory;
        NeuTtsGeometry geometry;
    };

    struct Audio {
        std::vector<float> samples;  // as the codec produced them
        int sampleRate = NeuTtsConstants::sampleRate;
    };

    explicit NeuTtsManager(Options options = {}, DownloadContext context = DownloadContext::standard());

    // Returns at once when the model set is held (the handler is not called);
    // otherwise loads it. A failure leaves the manager unloaded.
    void initialize(const DownloadProgressHandler& progressHandler = {});
    bool isLoaded() const;

    // Loads first when needed (without progress). Errors are those of the
    // model set and the synthesizer, unchanged.
    Audio synthesize(const std::string& text, const std::string& speaker = std::string(NeuTtsConstants::defaultSpeaker),
                     const std::string& emotion = std::string(NeuTtsConstants::defaultEmotion),
                     float temperature = NeuTtsConstants::temperature, int topK = NeuTtsConstants::topK,
                     std::uint64_t seed = 0);

private:
    AppLogger logger_{"NeuTtsManager"};
    Options options_;
    DownloadContext context_;
    std::mutex loadMutex_;  // held for a whole load, so first calls share one
    mutable std::mutex mutex_;
    std::optional<NeuTtsModels> models_;
};

}  // namespace ossavin
