#pragma once
// One LuxTTS synthesis: prompt and text token ids plus the prompt audio at
// 24 kHz become 48 kHz audio in the prompt's voice. The prompt is cut to 5 s
// and raised to an RMS of 0.1 when quieter, its log-mel frames condition the
// decoder, the speaking rate comes from the prompt's frames per token, the
// text encoder runs once, the flow-matching decoder four Euler steps from
// seeded noise, and the smaller vocoder that fits turns the generated frames
// into audio, which is brought back to the prompt's loudness.
//
// Holds no state between calls; calls may overlap and share the store's
// models. A store unloaded meanwhile fails the call with notInitialized.

#include <cstdint>
#include <memory>
#include <vector>

#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/luxtts/luxtts_model_store.h"
#include "ossavin/tts/luxtts/luxtts_types.h"

namespace ossavin {

class LuxTtsSynthesizer {
public:
    explicit LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store);

    LuxTtsSynthesisResult synthesize(const std::vector<int>& promptTokenIds, const std::vector<int>& textTokenIds,
                                     std::vector<float> promptAudio24k, float speed, std::uint64_t seed) const;

private:
    AppLogger logger_{"LuxTtsSynthesizer"};
    std::shared_ptr<LuxTtsModelStore> store_;
};

}  // namespace ossavin
