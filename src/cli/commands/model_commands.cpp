// models, download and remove: the catalogue with installation states, and
// installing or deleting one model or companion through its engine.

#include "cli/commands/cli_application.h"
#include "cli/support/cli_error.h"
#include "cli/support/cli_json.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::cli {

// Rows come out in catalogue order, models first and companions after them. listModels depends on
// that grouping to print the companion header once, so keep the two loops in this order.
std::vector<ModelListingRow> CLIApplication::modelListing() {
    std::vector<ModelListingRow> rows;
    // One question at a time, local receipts and key presence only: no network.
    for (const auto& descriptor : core::VantorilModels::all()) {
        // A research-only model gets its row without an engine being asked for, so the factory
        // never sees its ID here.
        if (descriptor.integrationStatus == core::ModelIntegrationStatus::researchOnly) {
            rows.push_back({CatalogAsset{descriptor}, "research-only"});
            continue;
        }
        const auto engine = factory_.engine(descriptor.id, std::nullopt, false);
        const bool installed = engine->isInstalled(descriptor.id);
        std::string status;
        // The same yes or no is worded by location: for a cloud model it tells whether a key is
        // present, and a key that is merely present has not been tried, hence "unverified".
        if (descriptor.location == core::ModelLocation::cloud)
            status = installed ? "configured-unverified" : "not-configured";
        else
            status = installed ? "ready" : "not-installed";
        rows.push_back({CatalogAsset{descriptor}, std::move(status)});
    }
    for (const auto& companion : core::VantorilModels::companions()) {
        const auto manager = factory_.companionEngine(companion.id);
        // "ready" stands only if the usable check passes. The installed check then separates a
        // companion that is there but cannot be used from one that is absent.
        std::string status = "ready";
        if (!manager->isCompanionUsable(companion.id))
            status = manager->isCompanionInstalled(companion.id) ? "unusable" : "not-installed";
        rows.push_back({CatalogAsset{companion}, std::move(status)});
    }
    return rows;
}

void CLIApplication::listModels(const CommandLineInput& input) {
    const auto rows = modelListing();
    if (input.hasFlag("--json")) {
        printPrettyJSON(output_.out, rows);
        return;
    }
    std::string text = "MODEL ID\tLOCATION\tSTATUS\tNAME\n";
    bool companionHeader = false;
    for (const auto& row : rows) {
        // The first companion row brings its own header, set off by a blank line; the flag stops
        // later rows from repeating it, and without companions no second header appears.
        if (!row.asset.isTranscriber() && !companionHeader) {
            text += "\nCOMPANION ID\tLOCATION\tSTATUS\tNAME\n";
            companionHeader = true;
        }
        const char* location = row.asset.location() == core::ModelLocation::cloud ? "cloud" : "local";
        text += row.asset.id().rawValue + "\t" + location + "\t" + row.status + "\t" + row.asset.name() + "\n";
    }
    output_.out << text;
}

// A missing option and an unknown ID give different errors. The asset returned may be a model or a
// companion, so callers branch on isTranscriber() before choosing an engine.
CatalogAsset CLIApplication::requiredAsset(const CommandLineInput& input) const {
    const auto id = input.value("--model");
    if (!id) throw CLIError::usage("Missing --model ID");
    auto asset = CatalogAsset::resolve(core::SpeechModelID{*id});
    if (!asset) throw CLIError::invalidValue("--model", *id);
    return *asset;
}

void CLIApplication::downloadModel(const CommandLineInput& input) {
    const CatalogAsset asset = requiredAsset(input);
    if (!asset.isTranscriber()) {
        factory_.companionEngine(asset.id())->installCompanion(asset.id(), progressHandler());
    } else {
        // Checked before the engine is made, so a cloud model is refused with nothing started.
        if (asset.location() != core::ModelLocation::local)
            throw CLIError::usage("download accepts local models and companions only");
        factory_.engine(asset.id(), std::nullopt, false)->prepare(asset.id(), progressHandler());
    }
    // A failure leaves the progress text as it is, so the error line follows it.
    output_.progress.finishLine();
    // Reached only when the install or prepare call did not throw.
    output_.out << "Ready: " << asset.id().rawValue << '\n';
}

// Unlike downloadModel, this does not check the location: a cloud model's ID goes to its engine's
// remove() as well.
void CLIApplication::removeModel(const CommandLineInput& input) {
    const CatalogAsset asset = requiredAsset(input);
    if (asset.isTranscriber())
        factory_.engine(asset.id(), std::nullopt, false)->remove(asset.id());
    else
        factory_.companionEngine(asset.id())->removeCompanion(asset.id());
    output_.out << "Removed: " << asset.id().rawValue << '\n';
}

}  // namespace vantoril::cli
