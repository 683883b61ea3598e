#pragma once
// The Supertonic-3 engine's entry: speaks text in 32 languages in a voice
// style at 44.1 kHz. initialize() makes the models present and loads them;
// synthesize() cuts the text into chunks, runs one inference per chunk and
// joins the chunks with short silences; cleanup() releases the models.
//
// Thread-safe: one lock guards the fields and is not held while models load
// or predict, so syntheses overlap. Two initialize() calls that both find the
// manager unready each load a store, and the last to finish stays. A
// cleanup() during a synthesis fails that synthesis with notInitialized at
// its next model read.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mlrt/model/model_configuration.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/supertonic/supertonic3_model_store.h"
#include "ossavin/tts/supertonic/supertonic3_synthesizer.h"
#include "ossavin/tts/supertonic/supertonic3_types.h"

namespace ossavin {

class Supertonic3Manager {
public:
    struct Options {
        // The models root holding "supertonic-3"; absent: the synthesis cache's "Models".
        std::optional<std::filesystem::path> directory;
        mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all;
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption();
        // The uniform source of each chunk's noise; empty: fresh system
        // randomness for every chunk.
        std::function<Supertonic3LatentSampler::UniformSource()> noise;
        // The most threads one prediction of a model uses (0: one per core).
        int maximumThreads = 0;
    };

    struct Result {
        std::vector<float> samples;  // mono, at the configuration's sample rate
        float duration = 0;          // predicted chunk durations plus one silence per gap
    };

    // Loads nothing. The context says which hub and which folders to use.
    explicit Supertonic3Manager(Options options, DownloadContext context = DownloadContext::standard());
    // A manager made and initialised; its errors pass through.
    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(Options options,
                                                                 DownloadContext context = DownloadContext::standard());

    bool isAvailable() const;
    // Returns at once when ready; otherwise downloads what is missing, loads
    // the models into a fresh store and reads the code-point indexer. Errors
    // of the store pass through; a bad indexer is unicodeIndexerLoadFailed.
    void initialize(const DownloadProgressHandler& progressHandler = {});
    void cleanup();

    // Chunks of at most 57 characters for "ko" and "ja", 70 otherwise, each
    // cut further when its tagged form would not fit the models' text row.
    // Errors: notInitialized, emptyText, unsupportedLanguage, textTooLong,
    // inferenceFailed (also for a silence that is not a finite number of
    // seconds up to maxSilenceSeconds), invalidTensorShape.
    Result synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                      int totalSteps = Supertonic3Constants::defaultTotalSteps,
                      float speed = Supertonic3Constants::defaultSpeed,
                      float silenceDuration = Supertonic3Constants::defaultSilenceDuration) const;

    // The chunks synthesize() runs for a text, in order.
    static std::vector<std::string> chunks(const std::string& text, const std::string& language);

private:
    AppLogger logger_{"Supertonic3Manager"};
    Options options_;
    DownloadContext context_;
    mutable std::mutex mutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
};

}  // namespace ossavin
