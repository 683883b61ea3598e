/*
 * Decides where models live, which address the cloud engine talks to, and which engine may serve a
 * model id. The constructor settles the folder, address and key first, then builds one local and
 * one cloud engine and registers both. Later lookups check the catalogue before the registry, and
 * a cloud model asked for with its own settings gets a separate engine with the same address, key
 * and checkpoint folder.
 */
#include "cli/support/engine_factory.h"

#include "base/fs/xdg.h"
#include "cli/support/cli_error.h"
#include "core/catalog/vantoril_models.h"
#include "ossavin/download/download_context.h"
#include "platform/http/url.h"

namespace fs = std::filesystem;

namespace vantoril::cli {

// With "/work" as the current directory, "m/../models/" becomes "/work/models/" after normalising,
// and the last step makes it "/work/models". The root "/" stays as it is, being its own parent.
std::optional<fs::path> modelRootFromEnvironment(const base::fs::Environment& environment) {
    const auto value = environment.value("VANTORIL_MODEL_ROOT");
    if (!value) return std::nullopt;
    // An empty value names the current directory.
    fs::path root = value->empty() ? fs::current_path() : fs::absolute(fs::path(*value)).lexically_normal();
    // "/a/b/" and "/a/b" name one folder.
    if (root.has_parent_path() && root.filename().empty()) root = root.parent_path();
    return root;
}

fs::path defaultModelRoot(const base::fs::Environment& environment) {
    return base::fs::dataHome(environment) / "Vantoril" / "Models";
}

namespace {

// The cloud address of the environment: https anywhere, plain http only to
// this machine, so the key never crosses a network unencrypted.
std::optional<std::string> cloudBaseURLFromEnvironment(const base::fs::Environment& environment) {
    const auto value = environment.value("VANTORIL_OPENAI_BASE_URL");
    // An empty value counts as unset here, unlike VANTORIL_MODEL_ROOT, where it selects the
    // current directory.
    if (!value || value->empty()) return std::nullopt;
    const auto url = platform::parseUrl(*value);
    // A query is refused because path parts such as "/realtime" are appended to the end of this
    // text.
    const bool allowed = url &&
                         (url->scheme == "https" || (url->scheme == "http" && platform::isLoopbackHost(url->host))) &&
                         url->query.empty();
    if (!allowed)
        throw CLIError::usage(
            "VANTORIL_OPENAI_BASE_URL must be an https address, or an http address on this "
            "machine: " +
            *value);
    // An address ending in "/v1//" is kept as one ending in "/v1", so appending "/realtime" gives
    // no double slash.
    std::string base = *value;
    while (base.ends_with('/')) base.pop_back();
    return base;
}

}  // namespace

cloud::OpenAIConfiguration withCloudAddress(const cloud::OpenAIConfiguration& c, const std::string& baseURL) {
    cloud::OpenAIConfigurationInput input;
    input.apiBaseURL = baseURL;
    // Cuts "https:" (6 characters) or "http:" (5) and keeps the rest from "//" on. The address
    // must start with one of the two, as anything else would be cut in the wrong place.
    input.realtimeURL =
        (baseURL.starts_with("https:") ? "wss:" + baseURL.substr(6) : "ws:" + baseURL.substr(5)) + "/realtime";
    // The settings are carried over one by one. A field added to the input but not copied here
    // would lose its value whenever another cloud address is in use.
    input.realtimeDelay = c.realtimeDelay();
    input.realtimeCompletionTimeout = c.realtimeCompletionTimeout();
    input.credentialValidationTimeout = c.credentialValidationTimeout();
    input.maximumFileAudioDuration = c.maximumFileAudioDuration();
    input.maximumRealtimeAudioDuration = c.maximumRealtimeAudioDuration();
    input.maximumDiarizationAudioDuration = c.maximumDiarizationAudioDuration();
    input.fileSegmentTargetDuration = c.fileSegmentTargetDuration();
    input.fileSegmentMaximumDuration = c.fileSegmentMaximumDuration();
    input.fileSegmentBoundarySearchDuration = c.fileSegmentBoundarySearchDuration();
    input.fileSegmentOverlapDuration = c.fileSegmentOverlapDuration();
    input.safetyIdentifier = c.safetyIdentifier();
    return cloud::OpenAIConfiguration(input);
}

EngineFactory::EngineFactory(std::optional<fs::path> modelRoot, const base::fs::Environment& environment) {
    if (!modelRoot) modelRoot = modelRootFromEnvironment(environment);
    // Taken before the default folder comes in: a root from the caller or the variable counts as
    // isolated, the default does not.
    hasIsolatedModelRoot_ = modelRoot.has_value();

    ossavin::DownloadContext context = ossavin::DownloadContext::fromEnvironment(environment);
    // Set after fromEnvironment, so the folder chosen here replaces the one in the context.
    context.modelsRoot = modelRoot ? *modelRoot : defaultModelRoot(environment);
    local_ = std::make_shared<local::OssavinSpeechEngine>(std::move(context));

    cloudBaseURL_ = cloudBaseURLFromEnvironment(environment);
    openAIAPIKey_ = std::make_shared<const std::string>(environment.value("OPENAI_API_KEY").value_or(""));
    checkpointRoot_ = cloud::OpenAIConfiguration::defaultFileTranscriptionCheckpointRoot(
        environment.value("XDG_DATA_HOME"), environment.value("HOME"));
    // makeCloudEngine reads the address, the key and the checkpoint folder, so all three must be
    // set before this call.
    cloud_ = makeCloudEngine(cloud::OpenAIConfiguration::standard());
    engines_ = core::SpeechEngineRegistry({local_, cloud_});
}

std::shared_ptr<cloud::OpenAISpeechEngine> EngineFactory::makeCloudEngine(
    const cloud::OpenAIConfiguration& configuration) const {
    // The lambda holds its own share of the key instead of the factory, so an engine can outlive
    // the factory that made it.
    auto key = openAIAPIKey_;
    return std::make_shared<cloud::OpenAISpeechEngine>(
        cloudBaseURL_ ? withCloudAddress(configuration, *cloudBaseURL_) : configuration, [key] { return *key; },
        checkpointRoot_);
}

std::shared_ptr<core::SpeechEngine> EngineFactory::engine(
    const core::SpeechModelID& model, const std::optional<cloud::OpenAIConfiguration>& cloudConfiguration,
    bool allowIsolatedResearchModel) const {
    const auto descriptor = core::VantorilModels::descriptor(model);
    if (!descriptor) throw CLIError::invalidValue("--model", model.rawValue);
    // An available model passes wherever it runs. Any other must be local, allowed by the caller
    // and kept under an isolated root; a cloud model that is not available is refused whatever the
    // flags say.
    const bool usable =
        descriptor->integrationStatus == core::ModelIntegrationStatus::available ||
        (descriptor->location == core::ModelLocation::local && allowIsolatedResearchModel && hasIsolatedModelRoot_);
    if (!usable) throw CLIError::unsupportedModel(model.rawValue);
    auto engine = engines_.engine(model);
    if (!engine) throw CLIError::unsupportedModel(model.rawValue);
    // Comparing pointers shows whether the registry picked the shared cloud engine; for a local
    // model the cloud settings are ignored.
    if (cloudConfiguration && engine == cloud_) return makeCloudEngine(*cloudConfiguration);
    return engine;
}

std::shared_ptr<local::OssavinSpeechEngine> EngineFactory::companionEngine(const core::SpeechModelID& model) const {
    if (!core::VantorilModels::companion(model)) throw CLIError::invalidValue("--model", model.rawValue);
    return local_;
}

}  // namespace vantoril::cli
