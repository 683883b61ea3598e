/*
 * Joins the local and cloud lists and finds descriptors and companions by a linear search,
 * returning copies.
 */
#include "core/catalog/vantoril_models.h"

namespace vantoril::core {

const std::vector<SpeechModelDescriptor>& VantorilModels::all() {
    static const std::vector<SpeechModelDescriptor> models = [] {
        // Starts from a copy, so appending the cloud entries leaves the shared local() list
        // unchanged.
        std::vector<SpeechModelDescriptor> joined = local();
        joined.insert(joined.end(), cloud().begin(), cloud().end());
        return joined;
    }();
    return models;
}

std::optional<SpeechModelDescriptor> VantorilModels::descriptor(const SpeechModelID& id) {
    for (const auto& descriptor : all())
        if (descriptor.id == id) return descriptor;
    return std::nullopt;
}

std::optional<CompanionAssetDescriptor> VantorilModels::companion(const SpeechModelID& id) {
    for (const auto& companion : companions())
        if (companion.id == id) return companion;
    return std::nullopt;
}

}  // namespace vantoril::core
