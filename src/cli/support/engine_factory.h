#pragma once
// The two speech engines of one tool process (on-device and cloud) and the
// tool's rule for which engine may serve a model id. Built once from the
// environment; copies share the same engines.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/fs/environment.h"
#include "cloud/openai/configuration.h"
#include "cloud/openai/speech_engine.h"
#include "core/engines/speech_engine.h"
#include "core/engines/speech_engine_registry.h"
#include "local_engine/engine/ossavin_speech_engine.h"

namespace vantoril::cli {

class EngineFactory {
public:
    // modelRoot: the local engine's model folder; none takes VANTORIL_MODEL_ROOT
    // when the variable exists (even empty, made absolute against the current
    // directory), else the default folder below the user's data home.
    // OPENAI_API_KEY is read once here, and VANTORIL_OPENAI_BASE_URL, an
    // address of the cloud service other than the provider's (https, or
    // plain http to this machine only; the key is sent there). The hub
    // address, token and proxies come from the same environment. Throws
    // CLIError::usage for a cloud address it refuses.
    EngineFactory(std::optional<std::filesystem::path> modelRoot, const base::fs::Environment& environment);

    // The engine that serves the id. Throws CLIError: invalidValue("--model")
    // for an id outside the catalogue, unsupportedModel for a research-only
    // model (unless it is local, allowed by the caller and the model root is
    // isolated) or an id no engine lists. With a cloud configuration a cloud
    // model gets a new cloud engine of its own with those settings.
    std::shared_ptr<core::SpeechEngine> engine(const core::SpeechModelID& model,
                                               const std::optional<cloud::OpenAIConfiguration>& cloudConfiguration,
                                               bool allowIsolatedResearchModel) const;
    // The manager of a catalogue companion (always the local engine); throws
    // CLIError::invalidValue("--model") for an unknown companion id.
    std::shared_ptr<local::OssavinSpeechEngine> companionEngine(const core::SpeechModelID& model) const;

    const std::shared_ptr<local::OssavinSpeechEngine>& local() const { return local_; }
    const std::shared_ptr<cloud::OpenAISpeechEngine>& cloud() const { return cloud_; }
    bool hasIsolatedModelRoot() const { return hasIsolatedModelRoot_; }
    bool hasOpenAIAPIKey() const { return !openAIAPIKey_->empty(); }

private:
    std::shared_ptr<cloud::OpenAISpeechEngine> makeCloudEngine(const cloud::OpenAIConfiguration& configuration) const;

    // The service address every cloud engine uses, when not the provider's.
    std::optional<std::string> cloudBaseURL_;
    std::shared_ptr<const std::string> openAIAPIKey_;  // never printed; leaves only through the key provider
    std::filesystem::path checkpointRoot_;
    std::shared_ptr<local::OssavinSpeechEngine> local_;
    std::shared_ptr<cloud::OpenAISpeechEngine> cloud_;
    core::SpeechEngineRegistry engines_;
    bool hasIsolatedModelRoot_ = false;
};

// The configuration with the cloud service at baseURL ("…/v1") and its
// realtime socket at the same place ("ws(s)://…/v1/realtime").
cloud::OpenAIConfiguration withCloudAddress(const cloud::OpenAIConfiguration& configuration,
                                            const std::string& baseURL);

// The model root the factory's rules choose, or none for the default.
std::optional<std::filesystem::path> modelRootFromEnvironment(const base::fs::Environment& environment);
// The default model root: "Vantoril/Models" in the user's XDG data folder.
std::filesystem::path defaultModelRoot(const base::fs::Environment& environment);

}  // namespace vantoril::cli
