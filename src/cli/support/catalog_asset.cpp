/*
 * Finds the catalogue entry behind an id and gives transcriber models and companion assets one
 * face, by visiting whichever descriptor the variant holds. The listing row writes through the
 * same variant, then adds its own fields.
 */
#include "cli/support/catalog_asset.h"

#include "core/catalog/vantoril_models.h"

namespace vantoril::cli {

std::optional<CatalogAsset> CatalogAsset::resolve(const core::SpeechModelID& id) {
    if (auto model = core::VantorilModels::descriptor(id)) return CatalogAsset{std::move(*model)};
    if (auto companion = core::VantorilModels::companion(id)) return CatalogAsset{std::move(*companion)};
    return std::nullopt;
}

const core::SpeechModelID& CatalogAsset::id() const {
    // The spelled-out reference return matters: a deduced type would copy the id, and the caller
    // would get a reference to a dead temporary.
    return std::visit([](const auto& d) -> const core::SpeechModelID& { return d.id; }, descriptor);
}

const std::string& CatalogAsset::name() const {
    return std::visit([](const auto& d) -> const std::string& { return d.name; }, descriptor);
}

core::ModelLocation CatalogAsset::location() const {
    if (const auto* model = std::get_if<core::SpeechModelDescriptor>(&descriptor)) return model->location;
    return core::ModelLocation::local;
}

void ModelListingRow::encode(base::json::ObjectWriter& w) const {
    std::visit([&](const auto& d) { d.encode(w); }, asset.descriptor);
    // Goes into the same writer after the descriptor's own fields.
    w.encode("kind", std::string(asset.isTranscriber() ? "transcriber" : "companion"));
    w.encode("status", status);
    if (!asset.isTranscriber()) w.encode("location", std::string("local"));
}

}  // namespace vantoril::cli
