#pragma once
// One NeuTTS request: the speaker's reference and the text become the
// prompt; the language model runs once over it (prefill), its key/value
// cache becomes the decode model's state (taken over, or converted), speech tokens are drawn one
// at a time with seeded top-k sampling, and the codec turns their codes into
// 24 kHz samples. Nothing is kept between calls; the model set is only read.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/state.h"
#include "ossavin/tts/neutts/neutts_models.h"
#include "ossavin/tts/neutts/neutts_types.h"
#include "ossavin/tts/shared/split_mix64.h"

namespace ossavin {

class NeuTtsSynthesizer {
public:
    struct Result {
        std::vector<float> samples;  // codec output, mono, 24 kHz
        int codeCount = 0;           // codes extracted (before the codec's limit)
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        int tokenCount = 0;  // tokens generated, the final end token included
        double codecSeconds = 0;
    };

    explicit NeuTtsSynthesizer(NeuTtsModels models, NeuTtsGeometry geometry = {});

    // Errors: unknownSpeaker (before any file is read), the reference file's
    // and JSON errors, the prompt's errors, missingSpecialToken for the end
    // token, missingOutput (also for a prefill cache or state buffer of
    // another element type or size than the geometry's), noTokenCandidate,
    // noSpeechGenerated, and the model runtime's errors.
    Result synthesize(const std::string& text, const std::string& speaker, const std::string& emotion,
                      float temperature, int topK, std::uint64_t seed) const;

    // Keeps the k largest logits in one pass (the lower index wins a tie),
    // weighs them by softmax at the temperature (at least 1e-6) and draws one
    // with the generator's next unit value, rounded to float. The generator does not advance when the weights
    // sum to nothing. Throws noTokenCandidate when no logit can be kept
    // (every one excluded or not a number).
    static int sampleTopK(std::span<const float> logits, int k, float temperature, std::optional<int> excluding,
                          SplitMix64& rng);

    // A half or single float model output as 32-bit floats (ModelArrays::
    // floatBuffer); missingOutput for other element types or an innermost
    // stride other than 1.
    static std::vector<float> floatBuffer(const mlrt::MultiArray& array);

private:
    std::shared_ptr<mlrt::State> seedState(const mlrt::MultiArray& kvK, const mlrt::MultiArray& kvV) const;
    std::vector<float> decodeCodes(const std::vector<int>& codes) const;

    NeuTtsModels models_;
    NeuTtsGeometry geometry_;
};

}  // namespace ossavin
