#pragma once
// Configuration adapter for the model versions whose blank id is 1024.

#include "ossavin/asr/parakeet/asr_types.h"

namespace ossavin {

struct TdtDecoderV2 {
    ASRConfig config;  // tdtConfig.blankId is 1024

    explicit TdtDecoderV2(const ASRConfig& source) : config(source) {
        if (config.tdtConfig.blankId != 1024) config.tdtConfig.blankId = 1024;
    }
};

}  // namespace ossavin
