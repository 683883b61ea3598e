#pragma once
// What the store asks of the engines about models: whether one is
// installed, its size, preparing it and configuring the cloud engine. The
// transcription coordinator implements it for the application;
// RegistryModelEngines serves it straight from registered engines. Every
// call may block (file system, loading), so the store makes them on tasks
// of their own, never on the GUI thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/models/preference_types.h"
#include "core/engines/speech_engine.h"
#include "core/engines/speech_engine_registry.h"
#include "core/models/speech_model_id.h"

namespace vantoril::app {

class StoreModelEngines {
public:
    virtual ~StoreModelEngines() = default;

    // False for a model that no engine serves.
    virtual bool isInstalled(const core::SpeechModelID& model) = 0;
    // Absent when unknown or when no engine serves the model.
    virtual std::optional<std::int64_t> installedSizeBytes(const core::SpeechModelID& model) = 0;
    // Installs when needed and loads; throws the engine's error.
    virtual void prepare(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress) = 0;
    virtual void configureCloud(RealtimeDelay realtimeDelay, std::chrono::seconds maximumAudioDuration) = 0;
};

class RegistryModelEngines final : public StoreModelEngines {
public:
    explicit RegistryModelEngines(std::shared_ptr<const core::SpeechEngineRegistry> registry)
        : registry_(std::move(registry)) {}

    bool isInstalled(const core::SpeechModelID& model) override;
    std::optional<std::int64_t> installedSizeBytes(const core::SpeechModelID& model) override;
    void prepare(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress) override;
    // The registry's engines keep their own cloud settings.
    void configureCloud(RealtimeDelay, std::chrono::seconds) override {}

private:
    std::shared_ptr<const core::SpeechEngineRegistry> registry_;
};

}  // namespace vantoril::app
