#pragma once
// Chatterbox Nano synthesis of one English text: byte-level BPE tokens, one
// prefill over the voice's conditioning, the text and the speech start, a
// stateful decode loop seeded from the prefill's key/value outputs with its
// own sampler (temperature, top-k, top-p, repetition penalty), then the
// flow and vocoder buckets of the output capacity. Mono samples at 24 kHz.
//
// Model features (geometry window W, context X, width H; published: 512,
// 1536, 768):
//   prefill  in  "inputs_embeds" [1, W, H] f32, "input_len" [1] i32
//            out "logits" >= 6563, "kv_k"/"kv_v" exactly layers x layerElements
//   decode   in  "inputs_embeds" [1, 1, H] f32, "cur_len" [1] i32
//            state "kv_k_<l>"/"kv_v_<l>" fp16, exactly layerElements each
//            out "logits" >= 6563
// Only the first 6563 scores are sampled from, so every token is a row of
// the speech table. The speech budget is checked after every draw, before
// the token is fed back.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ossavin/tts/chatterbox/chatterbox_constants.h"
#include "ossavin/tts/chatterbox/chatterbox_models.h"
#include "ossavin/tts/chatterbox/chatterbox_synthesizer.h"

namespace ossavin {

class ChatterboxNanoSynthesizer {
public:
    struct Settings {
        float temperature = ChatterboxNanoConstants::temperature;
        int topK = ChatterboxNanoConstants::topK;
        float topP = ChatterboxNanoConstants::topP;
        float repetitionPenalty = ChatterboxNanoConstants::repetitionPenalty;
    };
    using Result = ChatterboxSynthesizer::Result;

    // The geometry's buckets decide the budget; forCapacity(models->capacity)
    // is the published one. A geometry without room for a decode step is
    // refused (processingFailed).
    ChatterboxNanoSynthesizer(std::shared_ptr<const ChatterboxNanoModels> models, ChatterboxNanoGeometry geometry);

    Result synthesize(std::string_view text, const Settings& settings, std::uint64_t seed) const;

private:
    std::shared_ptr<const ChatterboxNanoModels> models_;
    ChatterboxNanoGeometry geometry_;
};

}  // namespace ossavin
