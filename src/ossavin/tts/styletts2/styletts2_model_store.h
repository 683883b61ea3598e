#pragma once
// The StyleTTS2 engine's loaded models: the eight default stage models,
// loaded together, and the 64/128/256-token BERT and sampler buckets,
// fetched and loaded the first time a longer token list needs them and kept
// until unload().
//
// Placement per stage when the caller asks for anything but cpuOnly (which
// puts everything on the CPU): text encoder, duration predictor, F0 stage
// and decoder back cpuOnly; BERT and sampler (buckets too) all; reference
// encoder cpuAndGPU; decoder front cpuAndNeuralEngine.
//
// Thread-safe: accessors hand out shared models that any number of
// predictions may use at once; loading is serialised on the store.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "mlrt/model/model.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/styletts2/styletts2_resource_downloader.h"

namespace ossavin {

struct StyleTTS2StoreOptions {
    TtsModelLocation location;
    mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all;
    // Threads one prediction may use (mlrt::ModelConfiguration); 0: all cores.
    int maximumThreads = 0;
};

class StyleTTS2ModelStore {
public:
    using ModelPtr = std::shared_ptr<const mlrt::Model>;

    enum class Stage {
        textEncoder,
        bert,
        refEncoder,
        fusedDiffusionSampler,
        durationPredictor,
        fusedF0nHarSource,
        decoderPre,
        decoderUpsample,
    };

    explicit StyleTTS2ModelStore(StyleTTS2StoreOptions options);

    // Makes sure the default files are in the cache and loads the eight
    // models, once (the text encoder stands for "loaded"). modelFileNotFound
    // or corruptedModel (file name and the runtime's error) name the model;
    // download errors pass through. Models loaded before a failure stay.
    void loadIfNeeded();

    // The loaded model of a stage; notInitialized when absent.
    ModelPtr model(Stage stage) const;
    // BERT / sampler for a token count: the default models up to 57 tokens,
    // else the smallest bucket that holds the count (fetched and loaded when
    // first needed). noBucketAvailable above 256; notInitialized before the
    // folder is known.
    ModelPtr bertModel(int tokenCount);
    ModelPtr samplerModel(int tokenCount);
    // The first of 64, 128, 256 not below the count; noBucketAvailable above.
    static int resolveBucket(int tokenCount);
    // The folder of the model files; notInitialized before loadIfNeeded.
    std::filesystem::path repoDir() const;
    // Drops every model; the folder stays known.
    void unload();

    // The compute units the store loads a stage with.
    static mlrt::ComputeUnits placement(Stage stage, mlrt::ComputeUnits requested) noexcept;
    static const char* fileName(Stage stage) noexcept;

private:
    ModelPtr bucketModel(int tokenCount, Stage stage);
    ModelPtr load(const std::filesystem::path& folder, const std::string& fileName, mlrt::ComputeUnits units) const;

    AppLogger logger_{"StyleTTS2ModelStore"};
    StyleTTS2StoreOptions options_;
    mutable std::mutex mutex_;
    std::map<Stage, ModelPtr> models_;
    std::map<int, ModelPtr> bucketBert_;
    std::map<int, ModelPtr> bucketSampler_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace ossavin
