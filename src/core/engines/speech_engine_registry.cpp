/*
 * Builds the id lookup from the descriptors each engine lists and answers queries from it,
 * skipping null engines.
 */
#include "core/engines/speech_engine_registry.h"

namespace vantoril::core {

SpeechEngineRegistry::SpeechEngineRegistry(const std::vector<std::shared_ptr<SpeechEngine>>& engines) {
    for (const auto& engine : engines) {
        if (!engine) continue;
        // try_emplace leaves an existing entry alone, so an earlier engine keeps a duplicate id.
        for (const auto& descriptor : engine->modelDescriptors()) enginesByModel_.try_emplace(descriptor.id, engine);
    }
}

std::shared_ptr<SpeechEngine> SpeechEngineRegistry::engine(const SpeechModelID& model) const {
    auto found = enginesByModel_.find(model);
    return found == enginesByModel_.end() ? nullptr : found->second;
}

}  // namespace vantoril::core
