/*
 * Loads a recogniser's three networks and its vocabulary from one folder, encoder first. Only the
 * encoder follows the caller's configuration, adjusted for its precision; the other two networks
 * run on the CPU. The set is returned once every load has succeeded, so an exception leaves the
 * caller with no partial set.
 */
#include "ossavin/unified/unified_model_set.h"

#include <exception>

#include "ossavin/download/model_names.h"

namespace ossavin {

mlrt::ModelConfiguration unifiedEncoderConfiguration(const mlrt::ModelConfiguration& configuration,
                                                     UnifiedEncoderPrecision precision) {
    // Only int8 combined with all units is redirected; int8 with cpuOnly, or fp16 with all units,
    // keeps the caller's configuration.
    if (precision == UnifiedEncoderPrecision::int8 && configuration.computeUnits == mlrt::ComputeUnits::all) {
        mlrt::ModelConfiguration moved;
        moved.computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
        return moved;
    }
    return configuration;
}

UnifiedModelSet UnifiedModelSet::load(const std::filesystem::path& folder, const std::string& encoderFile,
                                      const mlrt::ModelConfiguration& configuration, UnifiedEncoderPrecision precision,
                                      const AppLogger& logger) {
    mlrt::ModelConfiguration cpuOnly;
    cpuOnly.computeUnits = mlrt::ComputeUnits::cpuOnly;
    UnifiedModelSet set;
    try {
        set.encoder = mlrt::Model::load(folder / encoderFile, unifiedEncoderConfiguration(configuration, precision));
    } catch (const std::exception& error) {
        if (precision == UnifiedEncoderPrecision::int8)
            logger.error(std::string("int8 unified encoder failed to load; retry with encoderPrecision fp16. "
                                     "Underlying error: ") +
                         error.what());
        // Passes on the same exception, so the logged hint does not replace the cause.
        throw;
    }
    set.decoder = mlrt::Model::load(folder / ModelNames::ParakeetUnified::decoderFile, cpuOnly);
    set.jointDecision = mlrt::Model::load(folder / ModelNames::ParakeetUnified::jointDecisionFile, cpuOnly);
    set.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetUnified::vocab);
    return set;
}

}  // namespace ossavin
