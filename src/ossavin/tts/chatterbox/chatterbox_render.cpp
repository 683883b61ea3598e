/*
 * Runs the flow model and then the vocoder on inputs of fixed bucket size, of which only the front
 * part carries data. renderSpeech times the two stages and hands the flow's mel to runVocoder,
 * which drops the prompt's frames, trims the audio and fades its start. The lengths follow from
 * the token counts, at two mel frames per token and kSamplesPerFrame samples per frame. Both
 * stages draw from one generator, first the flow noise, then the phases, then the vocoder noise;
 * another order would change the audio of a given seed.
 */
#include "ossavin/tts/chatterbox/chatterbox_render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/concurrency/cancellation.h"

#include "ossavin/tts/chatterbox/chatterbox_constants.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/chatterbox/chatterbox_ml_support.h"
#include "ossavin/tts/chatterbox/chatterbox_sampling.h"
#include "ossavin/tts/shared/model_arrays.h"

namespace ossavin::ChatterboxRender {

namespace {

constexpr int kMelBins = 80;
constexpr int kSpeakerEmbedding = 192;
constexpr int kSamplesPerFrame = ChatterboxConstants::samplesPerMelFrame;
constexpr int kHarmonics = ChatterboxConstants::hiftHarmonics;
constexpr float kPi = 3.1415925f;  // one unit below the nearest float to pi, as the vocoder was trained with

}  // namespace

mlrt::MultiArray runFlow(const mlrt::Model& flow, const ChatterboxTables::Voice& voice,
                         const std::vector<int>& speechTokens, Buckets buckets, SplitMix64& rng) {
    const int F = buckets.flowTokens;
    const int M = buckets.melFrames;
    const int P = static_cast<int>(voice.promptTokens.size());
    const int S = static_cast<int>(speechTokens.size());
    const int T = P + S;
    // The copies below write without bounds checks and rely on this test. With the default
    // buckets, P = 250 and S = 250 give T = 500 and 2T = 1000, which just fits; one more token is
    // refused.
    if (T > F || 2 * T > M || voice.promptFeat.values.size() > static_cast<std::size_t>(M) * kMelBins ||
        voice.embedding.size() != kSpeakerEmbedding)
        throw ChatterboxError::processingFailed("flow inputs do not fit the model's buckets");

    mlrt::MultiArray tokens({1, F}, mlrt::MultiArrayDataType::Int32);
    auto* t = tokens.dataAs<std::int32_t>();
    std::copy(voice.promptTokens.begin(), voice.promptTokens.end(), t);
    for (int i = 0; i < S; ++i) t[P + i] = static_cast<std::int32_t>(speechTokens[static_cast<std::size_t>(i)]);

    mlrt::MultiArray promptFeat({1, M, kMelBins}, mlrt::MultiArrayDataType::Float32);
    // The prompt features run frame by frame, unlike z and the mel, which run bin by bin, so they
    // go to the front in one block.
    std::copy(voice.promptFeat.values.begin(), voice.promptFeat.values.end(), promptFeat.dataAs<float>());
    mlrt::MultiArray embedding({1, kSpeakerEmbedding}, mlrt::MultiArrayDataType::Float32);
    std::copy(voice.embedding.begin(), voice.embedding.end(), embedding.dataAs<float>());
    mlrt::MultiArray z({1, kMelBins, M}, mlrt::MultiArrayDataType::Float32);
    // Bins lie M values apart, but only the first 2T of each are drawn. With T = 200 and M = 1000,
    // bin 1 fills values 1000 to 1399. The number of draws thus depends on T and not on the
    // bucket.
    for (int bin = 0; bin < kMelBins; ++bin)
        ChatterboxSampling::fillGaussian(std::span<float>(z.dataAs<float>() + std::size_t(bin) * M, 2 * T), rng);

    mlrt::DictionaryFeatureProvider inputs{{"tokens", tokens},
                                           {"token_len", ChatterboxMLSupport::int32Scalar(T)},
                                           {"prompt_len", ChatterboxMLSupport::int32Scalar(P)},
                                           {"prompt_feat", promptFeat},
                                           {"embedding", embedding},
                                           {"z", z}};
    const auto outputs = flow.prediction(inputs, ModelArrays::runOnce());
    const mlrt::MultiArray mel = ChatterboxMLSupport::requiredOutput(*outputs, "mel", "flow output missing");
    // runVocoder reads each bin at a multiple of M, so a shorter output would be read past its
    // end.
    if (mel.count() < std::int64_t{kMelBins} * M)
        throw ChatterboxError::processingFailed("flow output holds " + std::to_string(mel.count()) +
                                                " values, needed " + std::to_string(kMelBins * M));
    return mel;
}

std::vector<float> runVocoder(const mlrt::Model& vocoder, const mlrt::MultiArray& mel, int melFrames, int promptTokens,
                              Buckets buckets, SplitMix64& rng) {
    const int M = buckets.melFrames;
    // Keeps every read within its own bin: a bin's last value read is at 2P + melFrames - 1, which
    // must stay below M or the next bin's values would slip in.
    if (melFrames < 0 || promptTokens < 0 || 2 * promptTokens + melFrames > M)
        throw ChatterboxError::processingFailed("vocoder frames do not fit the mel bucket");
    mlrt::MultiArray input({1, kMelBins, M}, mlrt::MultiArrayDataType::Float32);
    // With M = 1000 and P = 250, bin 1 is read from value 1500 and written from value 1000, which
    // removes the 500 prompt frames.
    for (int bin = 0; bin < kMelBins; ++bin)
        ChatterboxMLSupport::readFloats(
            mel, std::int64_t{bin} * M + 2 * promptTokens,
            std::span<float>(input.dataAs<float>() + std::size_t(bin) * M, static_cast<std::size_t>(melFrames)));

    mlrt::MultiArray phase({1, kHarmonics, 1}, mlrt::MultiArrayDataType::Float32);
    float* phases = phase.dataAs<float>();
    // Entry 0 gets no phase and uses up no draw, so starting at 0 would shift all the noise that
    // follows.
    for (int i = 1; i < kHarmonics; ++i) {
        const float u = static_cast<float>(ChatterboxSampling::unit(rng));
        // Spreads the unit value over about -pi to pi; 0.5 maps to 0.
        phases[i] = (u + u) * kPi - kPi;
    }
    const std::int64_t noiseCount = std::int64_t{kHarmonics} * kSamplesPerFrame * M;
    mlrt::MultiArray noise({1, kHarmonics, std::int64_t{kSamplesPerFrame} * M}, mlrt::MultiArrayDataType::Float32);
    // Noise fills the whole bucket whatever melFrames is, so the number of draws here depends only
    // on M.
    ChatterboxSampling::fillGaussian(std::span<float>(noise.dataAs<float>(), static_cast<std::size_t>(noiseCount)),
                                     rng);

    mlrt::DictionaryFeatureProvider inputs{{"mel", input}, {"phase_vec", phase}, {"noise", noise}};
    const auto outputs = vocoder.prediction(inputs, ModelArrays::runOnce());
    const mlrt::MultiArray audio = ChatterboxMLSupport::requiredOutput(*outputs, "audio", "vocoder output missing");
    // Audio past the speech frames comes from the unused part of the bucket and is cut off. 100
    // speech tokens make 200 frames and keep 96000 samples; a shorter model output is returned at
    // its own length.
    const std::int64_t keep = std::min<std::int64_t>(audio.count(), std::int64_t{melFrames} * kSamplesPerFrame);
    std::vector<float> samples(static_cast<std::size_t>(keep));
    ChatterboxMLSupport::readFloats(audio, 0, samples);
    fadeIn(samples);
    return samples;
}

std::vector<float> renderSpeech(const mlrt::Model& flow, const mlrt::Model& vocoder,
                                const ChatterboxTables::Voice& voice, const std::vector<int>& speechTokens,
                                Buckets buckets, SplitMix64& rng, double& flowSeconds, double& vocoderSeconds) {
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    base::checkCancellation();
    auto start = Clock::now();
    const mlrt::MultiArray mel = runFlow(flow, voice, speechTokens, buckets, rng);
    flowSeconds = since(start);
    // A cancellation that arrives during the flow spares the vocoder run. flowSeconds is already
    // written by then.
    base::checkCancellation();
    start = Clock::now();
    // Only the speech tokens count towards the frames to render; the prompt is passed separately
    // as the part to skip.
    auto samples = runVocoder(vocoder, mel, 2 * static_cast<int>(speechTokens.size()),
                              static_cast<int>(voice.promptTokens.size()), buckets, rng);
    vocoderSeconds = since(start);
    return samples;
}

void fadeIn(std::vector<float>& samples) noexcept {
    // Results shorter than one frame are silenced whole, and the loop below then ends at once.
    const std::size_t silent = std::min<std::size_t>(samples.size(), kSamplesPerFrame);
    std::fill(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(silent), 0.0f);
    for (int k = 0; k < kSamplesPerFrame; ++k) {
        const std::size_t i = kSamplesPerFrame + static_cast<std::size_t>(k);
        if (i >= samples.size()) break;
        // The gain is 0 at k = 0, where the cosine is of pi, close to 0.5 midway, and 1 at k =
        // 479, where the angle is 0, so the samples after the ramp join without a jump.
        samples[i] *= (std::cos(static_cast<float>(k) * kPi / -479.0f + kPi) + 1.0f) * 0.5f;
    }
}

}  // namespace ossavin::ChatterboxRender
