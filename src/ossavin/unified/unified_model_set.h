#pragma once
// The loaded files of a Parakeet Unified model folder that one recogniser
// uses: its encoder, the prediction and joint networks and the vocabulary.

#include <filesystem>
#include <memory>
#include <string>

#include "mlrt/model/model.h"
#include "mlrt/model/model_configuration.h"
#include "ossavin/asr/streaming/tokenizer.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/unified/unified_config.h"

namespace ossavin {

struct UnifiedModelSet {
    std::shared_ptr<const mlrt::Model> encoder;
    std::shared_ptr<const mlrt::Model> decoder;
    std::shared_ptr<const mlrt::Model> jointDecision;
    std::shared_ptr<const Tokenizer> tokenizer;

    // Loads `encoderFile` with the recogniser's configuration (an int8
    // encoder asked for all units runs on CPU and Neural Engine), the two
    // decoding networks on the CPU only, and "vocab.json". Errors pass
    // through; a failed int8 encoder is logged with the fp16 hint first.
    static UnifiedModelSet load(const std::filesystem::path& folder, const std::string& encoderFile,
                                const mlrt::ModelConfiguration& configuration, UnifiedEncoderPrecision precision,
                                const AppLogger& logger);
};

mlrt::ModelConfiguration unifiedEncoderConfiguration(const mlrt::ModelConfiguration& configuration,
                                                     UnifiedEncoderPrecision precision);

}  // namespace ossavin
