/*
 * Looks up the engine that serves a model in the shared registry on every call and passes the
 * request on to it, caching nothing here.
 */
#include "app/store/store_model_engines.h"

#include "core/engines/speech_engine_error.h"

namespace vantoril::app {

bool RegistryModelEngines::isInstalled(const core::SpeechModelID& model) {
    auto engine = registry_->engine(model);
    return engine && engine->isInstalled(model);
}

std::optional<std::int64_t> RegistryModelEngines::installedSizeBytes(const core::SpeechModelID& model) {
    auto engine = registry_->engine(model);
    if (!engine) return std::nullopt;
    return engine->installedSizeBytes(model);
}

void RegistryModelEngines::prepare(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress) {
    auto engine = registry_->engine(model);
    // Unlike the two queries, preparing has no empty answer to give, so a missing engine becomes
    // an error.
    if (!engine) throw core::SpeechEngineError::unsupportedModel(model);
    engine->prepare(model, progress);
}

}  // namespace vantoril::app
