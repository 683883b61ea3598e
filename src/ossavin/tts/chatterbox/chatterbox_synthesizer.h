#pragma once
// Multilingual Chatterbox synthesis of one text in one of 18 languages:
// tokens, a prefill over a fixed window computed twice side by side for
// classifier-free guidance, a stateful decode loop seeded from the prefill's
// key/value outputs whose stop token the alignment analyzer steers, then
// the flow and the vocoder. Mono samples at 24 kHz.
//
// Model features (with the geometry's window W, context X, width H, layers
// and heads; the published models: W 256, X 1024, H 1024):
//   prefill  in  "inputs_embeds" [2, W, H] f32, "input_len" [1] i32
//            out "logits" >= 2 x 8194, "align_attn" >= 3 x 2 x X,
//                "kv_k"/"kv_v" exactly layers x layerElements
//   decode   in  "inputs_embeds" [2, 1, H] f32, "cur_len" [1] i32
//            state "kv_k_<l>"/"kv_v_<l>" fp16, exactly layerElements each
//            out "logits" >= 2 x 8194, "align_attn" >= 3 x X
//   flow and vocoder: see ChatterboxRender.
// Every output size is checked before it is read.
//
// A synthesizer only reads its model set; several may run at once on one
// set, each with its own decode state and generator.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ossavin/tts/chatterbox/chatterbox_constants.h"
#include "ossavin/tts/chatterbox/chatterbox_models.h"

namespace ossavin {

class ChatterboxSynthesizer {
public:
    struct Settings {
        float cfgWeight = ChatterboxConstants::cfgWeight;
        float temperature = ChatterboxConstants::temperature;
        float repetitionPenalty = ChatterboxConstants::repetitionPenalty;
        float minP = ChatterboxConstants::minP;
        float topP = ChatterboxConstants::topP;
    };

    struct Result {
        std::vector<float> samples;
        int speechTokenCount = 0;
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        int sampledTokenCount = 0;
        double flowSeconds = 0;
        double vocoderSeconds = 0;
    };

    // Refuses (processingFailed) a geometry without room for a decode step.
    explicit ChatterboxSynthesizer(std::shared_ptr<const ChatterboxModels> models, ChatterboxGeometry geometry = {});

    // Throws ChatterboxError (unsupportedLanguage before anything runs,
    // textTooLong, generationTooLong, processingFailed) or the model
    // runtime's errors. Stops with base::CancellationError between decode
    // steps and stages when the current task is cancelled.
    Result synthesize(std::string_view text, std::string_view language, const Settings& settings,
                      std::uint64_t seed) const;

private:
    std::shared_ptr<const ChatterboxModels> models_;
    ChatterboxGeometry geometry_;
};

}  // namespace ossavin
