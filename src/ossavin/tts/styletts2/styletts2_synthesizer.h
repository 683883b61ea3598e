#pragma once
// One StyleTTS2 utterance: phoneme token ids and a reference spectrogram in,
// 24 kHz mono samples out, through eight stage models and the CPU glue
// between them.
//
// Stages, in order (N tokens, T the BERT/sampler length: 57 up to 57
// tokens, else the bucket 64/128/256; F acoustic frames):
//   text_encoder      tokens int32 [1, N], input_lengths int32 [1] = N,
//                     text_mask fp32 [1, N] zeros          -> t_en Ca × N
//   bert              tokens, attention_mask int32 [1, T]  -> 2 outputs by
//                     name order: bert_dur T × Cb, d_en [1, C, T] (cut to N)
//   ref_encoder       mel fp32 [1, 1, 80, frames]          -> refS 256
//   fused_diffusion_sampler  noise_init [1, 1, 256], noises_aux
//                     [4, 1, 1, 256], embedding [1, T, Cb], features [1, 256]
//                                                          -> sPred 256
//   duration_predictor  d_en [1, C, N], s [1, 128], text_mask [1, N]
//                     -> 2 outputs by name order: d N × Cd, logits [1, N, L]
//   fused_f0n_har_source  en [1, Cd, F], s [1, 128] -> 3 outputs by name
//                     order: F0, noise, harmonic source
//   decoder_pre       asr [1, Ca, F], f0_pred, n_pred [1, count], ref
//                     [1, 128]                             -> x_pre 512 × 2F
//   decoder_upsample  x_pre [1, 512, 2F], ref, har_source [1, 1, count]
//                                                          -> raw samples
// The result is the raw samples without their last 50.
//
// Every size a model could get wrong is checked before it is used: an
// empty token list, a spectrogram that is not 80 × frames, style vectors
// that are not 256 values, outputs whose counts do not divide by their
// length, duration logits with the wrong rows, durations that are not
// finite or would align more than maxTotalFrames frames; each stops the
// call with a StyleTTS2Error before any later model runs.
//
// A synthesizer keeps no state between calls; calls may overlap.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/model.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/shared/split_mix64.h"
#include "ossavin/tts/styletts2/styletts2_model_store.h"

namespace ossavin {

namespace StyleTTS2GlueOps {
// Per token: the sum over L of sigmoid(logit) in single precision, rounded
// half away from zero, at least 1. invalidTensorShape "duration_logits"
// unless rank 3; a sum that is not finite, or a total above maxTotalFrames,
// is invalidTensorShape "durations" before any conversion.
std::vector<std::int64_t> roundDurations(const mlrt::MultiArray& logits);
struct Alignment {
    std::vector<float> matrix;  // N × F, row-major
    std::int64_t totalFrames = 0;
};
// Token i owns the columns after the durations before it. Negative
// durations or a total above maxTotalFrames are invalidTensorShape
// "durations", refused before the matrix is made.
Alignment buildAlignmentMatrix(std::span<const std::int64_t> durations);
// features C × N times alignment N × F.
std::vector<float> matmulAligned(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                                 std::span<const float> alignment, std::int64_t totalFrames);
std::vector<float> transposeLast2D(std::span<const float> x, std::int64_t rows, std::int64_t cols);
// Each channel row one frame later: [a, b, c] -> [a, a, b].
std::vector<float> hifiganShift(std::span<const float> x, std::int64_t channels, std::int64_t frames);
// ref128 = alpha·sPred[0..128) + (1 − alpha)·refS[0..128); s128 likewise
// with beta over [128..256). invalidTensorShape "style" unless both hold 256.
std::pair<std::vector<float>, std::vector<float>> blendStyle(std::span<const float> sPred, std::span<const float> refS,
                                                             float alpha, float beta);
}  // namespace StyleTTS2GlueOps

// SplitMix64 with the Box–Muller cosine branch, two draws a Gaussian; the
// seed 0 stands for 0xDEADBEEFCAFEBABE.
class StyleTTS2NoiseSource {
public:
    explicit StyleTTS2NoiseSource(std::uint64_t seed) noexcept;
    float nextGaussian() noexcept;
    std::vector<float> nextGaussianArray(std::size_t count);
    std::uint64_t state() const noexcept { return generator_.state(); }

private:
    SplitMix64 generator_;
};

namespace StyleTTS2DiffusionSchedule {
// numSteps + 1 noise levels from sigmaMax down to sigmaMin, then 0
// (std::invalid_argument below 2 steps).
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);
}  // namespace StyleTTS2DiffusionSchedule

namespace StyleTTS2MultiArray {
// An array of that shape holding the values in order; std::invalid_argument
// when the count differs from the shape's product (an empty shape holds one).
mlrt::MultiArray makeFloat32(std::span<const float> values, const std::vector<std::int64_t>& shape);
mlrt::MultiArray makeInt32(std::span<const std::int32_t> values, const std::vector<std::int64_t>& shape);
// Every element in row-major order, as float.
std::vector<float> extractFloats(const mlrt::MultiArray& array);
std::vector<std::int64_t> shape(const mlrt::MultiArray& array);
// "[1, 512, 60]"
std::string shapeText(const std::vector<std::int64_t>& shape);
}  // namespace StyleTTS2MultiArray

class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                  int referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed) const;

    // The sampler's two noise tensors for a seed: 256 then 4 × 256 Gaussians.
    static std::pair<std::vector<float>, std::vector<float>> samplerNoise(std::uint64_t seed);

private:
    AppLogger logger_{"StyleTTS2Synthesizer"};
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace ossavin
