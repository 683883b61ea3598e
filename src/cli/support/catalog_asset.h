#pragma once
// A catalogue entry the models, download and remove commands name with
// "--model": a transcriber model or a companion asset.

#include <optional>
#include <string>
#include <variant>

#include "base/json/json.h"
#include "core/models/companion_asset_descriptor.h"
#include "core/models/speech_model_descriptor.h"

namespace vantoril::cli {

struct CatalogAsset {
    std::variant<core::SpeechModelDescriptor, core::CompanionAssetDescriptor> descriptor;

    // A transcriber wins over a companion with the same id.
    static std::optional<CatalogAsset> resolve(const core::SpeechModelID& id);

    bool isTranscriber() const { return descriptor.index() == 0; }
    const core::SpeechModelID& id() const;
    const std::string& name() const;
    core::ModelLocation location() const;  // always local for a companion

    friend bool operator==(const CatalogAsset&, const CatalogAsset&) = default;
};

// One row of the model listing: the asset's own JSON fields, then "kind",
// "status" and, for a companion, "location".
struct ModelListingRow {
    CatalogAsset asset;
    std::string status;

    void encode(base::json::ObjectWriter& w) const;
    friend bool operator==(const ModelListingRow&, const ModelListingRow&) = default;
};

}  // namespace vantoril::cli
