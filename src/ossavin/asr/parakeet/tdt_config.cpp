/*
 * Supplies the decoder's default settings and a checked lookup from duration class to frames.
 */
#include "ossavin/asr/parakeet/tdt_config.h"

#include <string>

#include "ossavin/asr/parakeet/asr_error.h"

namespace ossavin {

const TdtConfig& TdtConfig::defaultConfig() {
    // Initialised by position, so the values must follow the field order of TdtConfig.
    static const TdtConfig config{true, 10, {0, 1, 2, 3, 4}, 8192, 20, 150, 5};
    return config;
}

int TdtDurationMapping::mapDurationBin(int durationClass, const std::vector<int>& durationBins) {
    // With five bins, class 4 is the last accepted; 5 and -1 throw.
    if (durationClass < 0 || static_cast<std::size_t>(durationClass) >= durationBins.size())
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(durationClass));
    return durationBins[static_cast<std::size_t>(durationClass)];
}

}  // namespace ossavin
