#pragma once
// One chunk of text to audio: code-point ids, the predicted duration, the
// text embedding, a Gaussian noise latent sized from the duration, totalSteps
// flow-matching steps of the vector estimator (each returns the next
// latent), and the vocoder, whose output is cut to the predicted duration.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/model.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/supertonic/supertonic3_model_store.h"
#include "ossavin/tts/supertonic/supertonic3_text.h"
#include "ossavin/tts/supertonic/supertonic3_types.h"

namespace ossavin {

namespace Supertonic3MultiArray {
// invalidTensorShape (stage "makeFloat32" / "makeInt32") when the shape's
// product differs from the value count; an empty shape holds one value.
mlrt::MultiArray makeFloat32(const std::vector<float>& values, const mlrt::Shape& shape);
mlrt::MultiArray makeInt32(const std::vector<std::int32_t>& values, const mlrt::Shape& shape);
// Every element in logical order, widened or narrowed to float.
std::vector<float> extractFloats(const mlrt::MultiArray& array);
}  // namespace Supertonic3MultiArray

namespace Supertonic3LatentSampler {
// Uniform floats in [0, 1).
using UniformSource = std::function<float()>;
struct Latent {
    std::vector<float> noisyLatent;  // [bsz, channels, length], row-major
    std::vector<float> latentMask;   // [bsz, length]
    std::int64_t bsz = 0;
    std::int64_t channels = 0;
    std::int64_t length = 0;
};
// Box-Muller noise for the longest duration, zeroed beyond each item's own
// length. Durations that are not finite or exceed maxChunkSeconds, and sizes
// that are not positive, are refused with inferenceFailed before anything is
// allocated. Without a source, a SplitMix64 seeded from the system's random
// source draws fresh noise on every call.
Latent sampleNoisyLatent(const std::vector<float>& durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
                         std::int64_t chunkCompress, std::int64_t latentDim, UniformSource rng = {});
std::vector<float> mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen);
}  // namespace Supertonic3LatentSampler

class Supertonic3Synthesizer {
public:
    struct Result {
        std::vector<float> samples;
        float duration = 0;  // seconds, the speed-adjusted prediction
    };

    // noise: the uniform source for each call's latent; empty means fresh
    // system randomness per call.
    Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor,
                           std::function<Supertonic3LatentSampler::UniformSource()> noise = {});

    // One chunk. Errors: unsupportedLanguage, notInitialized, inferenceFailed,
    // invalidTensorShape; totalSteps below 0 is inferenceFailed.
    Result infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                 int totalSteps, float speed) const;

private:
    AppLogger logger_{"Supertonic3Synthesizer"};
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    std::function<Supertonic3LatentSampler::UniformSource()> noise_;
};

}  // namespace ossavin
