#pragma once
// Inflect encoder and synthesizer programs with the real interface whose
// answers the tests can predict:
//   encoder      m_p [1, C, 512] = id / 100 on every channel, logs_p zeros,
//                logw [1, 1, 512] = (ln(id + 1) + ln 0.999) × x_mask × scale,
//                so with scale 1 a symbol of id k lasts k + 1 frames at speed 1
//   synthesizer  audio [1, 1, 256 B] = (mean of z_p over channels) × y_mask,
//                the frames tiled 256 times one after another

#include <filesystem>
#include <string>

#include "ossavin/tts/inflect/inflect_types.h"

namespace ossavin::testing {

struct InflectScript {
    std::string logwScale = "0x1p+0";  // a MIL fp32 literal: "nan", "0x1.f4p+9" (1000)
    int logwValues = 512;              // fewer makes the encoder's logw too short
};

// The nine programs (each with a coremldata.bin) in `folder`.
void writeInflectModels(const std::filesystem::path& folder, InflectVariant variant, const InflectScript& script = {});

}  // namespace ossavin::testing
