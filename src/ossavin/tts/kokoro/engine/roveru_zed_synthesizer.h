#pragma once
// The Kokoro network, split into seven compiled models, run on one
// utterance: token ids (padded with id 0 at both ends) and the two
// 128-value style vectors of a voice in, 24 kHz mono samples out, with the
// predicted phoneme durations and the time of each stage's prediction.
//
// Stage    inputs (element type)                         outputs taken
// albert     input_ids, attention_mask (int32 [1, T])      bert_dur
// postAlbert bert_dur, input_ids, style_s (fp16 [1, 128]),  duration, d, t_en
//            speed (fp16 [1]), attention_mask
// alignment  pred_dur (int32 [1, D]), d, t_en              en, asr
// prosody    en, style_s                                   F0, N
// noise      F0_curve (fp32), style_timbre (fp32 [1, 128]) x_source_0, x_source_1
// vocoder    asr, F0_curve (fp16), N_pred (fp16),          x_pre
//            x_source_0, x_source_1, style_timbre (fp16)
// tail       x_pre (fp32)                                  audio
// An input without a stated type is the earlier output of that name copied
// into a fresh fp16 array of its own shape: no output is handed on as it
// came.
//
// Durations are rounded half away from zero, then clamped to 1...2000
// frames each; a non-finite duration and a total over 2000 frames fail.
//
// Each stage's model is taken from the store just before the stage runs and
// held for its prediction, so a store cleaned up meanwhile makes the next
// stage fail with modelNotLoaded while the running one finishes. No state
// survives a call; several calls may run on one store at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ossavin/tts/kokoro/engine/roveru_zed_constants.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_model_store.h"

namespace ossavin {

struct RoveruZedStageTimings {
    double albert = 0, postAlbert = 0, alignment = 0, prosody = 0, noise = 0, vocoder = 0, tail = 0;  // ms

    bool operator==(const RoveruZedStageTimings&) const = default;
    double& forStage(RoveruZedStage stage) noexcept { return stageField(*this, stage); }
    double totalMs() const noexcept { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
};

struct RoveruZedSynthesisResult {
    std::vector<float> samples;
    int sampleRate = RoveruZedConstants::sampleRate;
    std::size_t encoderTokens = 0;    // ids given, padding included
    std::int64_t acousticFrames = 0;  // sum of the durations
    RoveruZedStageTimings timings;
    std::vector<std::int32_t> inputIds;
    std::vector<std::int32_t> predictedDurations;
    std::optional<std::string> normalizedText;  // filled by the manager
    std::string phonemes;                       // filled by the manager

    double durationSeconds() const noexcept {
        return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    }
};

// Called after a stage's model was taken from the store and before it
// predicts; for tests and progress reports.
using RoveruZedStageObserver = std::function<void(RoveruZedStage stage)>;

namespace RoveruZedSynthesizer {

// Errors, before any model runs: invalidVoicePack for a style vector of
// another length than 128 ("style_s must be length 128, got N", then the
// same for style_timbre); inputProcessingFailed for a speed that is not
// finite or not above 0, or ids outside 2...512. Then per stage:
// modelNotLoaded, predictionFailed (the runtime's error is the cause),
// unexpectedOutputShape for a missing output, nonFiniteModelOutput for a NaN
// or infinite duration, acousticFramesExceedCap over 2000 frames; a
// cancellation of the current task is thrown between stages.
RoveruZedSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, const RoveruZedModelStore& store,
                                    const RoveruZedStageObserver& observer = {});

// inputProcessingFailed unless the speed is finite and above 0.
void requireSpeed(float speed);

// Rounding half away from zero, then clamping to 1...2000;
// nonFiniteModelOutput("postAlbert", "duration") for NaN or infinity.
std::vector<std::int32_t> predictedDurations(std::span<const float> values);

}  // namespace RoveruZedSynthesizer

}  // namespace ossavin
