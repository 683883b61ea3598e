/*
 * Runs one speech request from text to samples. The prefill model reads the whole prompt and
 * yields the first logits and a cache; the loop then alternates between drawing a token from the
 * logits and feeding it to the decode model, which updates the state and returns the next logits.
 * The collected tokens are reduced to codes and passed to the codec in a single run. State,
 * generator and buffers are local to the call, and the order matters: the state must be seeded
 * before the first decode step.
 */
#include "ossavin/tts/neutts/neutts_synthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "mlrt/model/feature_provider.h"
#include "ossavin/tts/neutts/neutts_prompt.h"
#include "ossavin/tts/shared/model_arrays.h"

namespace ossavin {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs one shared model-array helper and rethrows its failure as
// NeuTtsError::missingOutput with the shared detail.
template <class Call>
decltype(auto) asNeuTtsError(Call&& call) {
    // Only the array helpers' own error is translated; errors of other types pass through
    // unchanged.
    try {
        return call();
    } catch (const ModelArrayError& error) {
        throw NeuTtsError::missingOutput(error.detail());
    }
}

}  // namespace

NeuTtsSynthesizer::NeuTtsSynthesizer(NeuTtsModels models, NeuTtsGeometry geometry)
    : models_(std::move(models)), geometry_(geometry) {}

std::vector<float> NeuTtsSynthesizer::floatBuffer(const mlrt::MultiArray& array) {
    return asNeuTtsError([&] { return ModelArrays::floatBuffer(array); });
}

int NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, int k, float temperature, std::optional<int> excluding,
                                  SplitMix64& rng) {
    // A k below 1 acts as 1, which always picks a largest usable logit. A k above the number of
    // logits leaves slots with id -1, which the later steps pass over.
    k = std::max(k, 1);
    std::vector<int> ids(static_cast<std::size_t>(k), -1);
    std::vector<float> values(static_cast<std::size_t>(k), -std::numeric_limits<float>::infinity());
    std::size_t m = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (excluding && static_cast<std::size_t>(*excluding) == i) continue;
        // Slot m holds the weakest kept value, so one comparison decides. The negated form also
        // rejects NaN, and an equal value does not displace a kept one. With k = 2 and logits 1,
        // 3, 2, the slots end as ids 2 and 1 with values 2 and 3: slots are not sorted.
        if (!(logits[i] > values[m])) continue;
        ids[m] = static_cast<int>(i);
        values[m] = logits[i];
        m = 0;
        for (std::size_t s = 1; s < values.size(); ++s) {
            if (values[s] < values[m]) m = s;
        }
    }
    // Slots fill in index order, so an empty first slot means no candidate.
    if (ids[0] < 0) throw NeuTtsError::noTokenCandidate();
    const float t = temperature <= 0.000001f ? 0.000001f : temperature;
    const float invT = 1.0f / t;
    // Subtracting the largest value makes the top weight exp(0) = 1, so a tiny temperature can't
    // overflow the exponential. Values 2 and 3 at temperature 1 weigh 0.368 and 1, or 0.269 and
    // 0.731 once divided by the sum.
    const float maxValue = *std::max_element(values.begin(), values.end());
    std::vector<float> weights(values.size(), 0.0f);
    float sum = 0.0f;
    for (std::size_t s = 0; s < values.size(); ++s) {
        if (ids[s] >= 0) weights[s] = std::exp((values[s] - maxValue) * invT);
        sum += weights[s];
    }
    // Written as a negation so that a NaN sum lands here too; an infinite top logit gives one, as
    // infinity minus infinity is NaN.
    if (!(sum > 0.0f)) return ids[0];
    for (float& w : weights) w /= sum;
    // Walks the slots, taking each weight off u until nothing is left. With weights 0.269 and
    // 0.731, u = 0.5 leaves 0.231 after the first slot and falls below zero at the second, which
    // is chosen. Rounding can leave a trace of u after the last slot, hence the fallback to the
    // last filled one.
    float u = static_cast<float>(rng.nextUnit());
    int lastFilled = ids[0];
    for (std::size_t s = 0; s < weights.size(); ++s) {
        if (ids[s] < 0) continue;
        lastFilled = ids[s];
        u -= weights[s];
        if (u <= 0.0f) return ids[s];
    }
    return lastFilled;
}

std::shared_ptr<mlrt::State> NeuTtsSynthesizer::seedState(const mlrt::MultiArray& kvK,
                                                          const mlrt::MultiArray& kvV) const {
    return asNeuTtsError([&] {
        return ModelArrays::seedState(*models_.decode, kvK, kvV, geometry_.layerCount, geometry_.sequenceElements());
    });
}

// Codes past the geometry's codec limit are cut off here, so the audio can be shorter than the
// result's codeCount suggests. The caller makes sure there is at least one code.
std::vector<float> NeuTtsSynthesizer::decodeCodes(const std::vector<int>& codes) const {
    const auto n = std::min<std::size_t>(codes.size(), static_cast<std::size_t>(geometry_.maxCodecCodes));
    mlrt::MultiArray input({1, static_cast<std::int64_t>(n)}, mlrt::MultiArrayDataType::Int32);
    std::copy_n(codes.begin(), n, input.dataAs<std::int32_t>());
    const auto outputs =
        models_.codec->prediction(mlrt::DictionaryFeatureProvider{{"codes", input}}, ModelArrays::runOnce());
    const auto audio = ModelArrays::outputArray(*outputs, "audio");
    if (!audio) throw NeuTtsError::missingOutput("audio");
    return floatBuffer(*audio);
}

NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(const std::string& text, const std::string& speaker,
                                                        const std::string& emotion, float temperature, int topK,
                                                        std::uint64_t seed) const {
    const auto& speakers = NeuTtsConstants::speakers;
    // Checked first because the speaker's name becomes part of a file path on the next step.
    if (std::find(speakers.begin(), speakers.end(), speaker) == speakers.end()) {
        throw NeuTtsError::unknownSpeaker(speaker);
    }
    const auto reference = NeuTtsPrompt::SpeakerReference::load(NeuTtsModels::referencePath(models_.repoDir, speaker));
    const auto& tokenizer = *models_.tokenizer;
    const std::vector<int> prompt =
        NeuTtsPrompt::buildIds(tokenizer, text, reference, emotion, geometry_.prefillLength);
    // Looked up before any model runs, so a tokenizer without this token fails early.
    const int endToken = NeuTtsPrompt::special(tokenizer, NeuTtsPrompt::kSpeechGenerationEnd);

    Result result;
    auto clock = Clock::now();
    mlrt::MultiArray inputIds({1, geometry_.prefillLength}, mlrt::MultiArrayDataType::Int32);
    // The input has a fixed length: the ids after the prompt stay zero, and input_len tells the
    // model how many are real.
    std::fill_n(inputIds.dataAs<std::int32_t>(), geometry_.prefillLength, 0);
    std::copy(prompt.begin(), prompt.end(), inputIds.dataAs<std::int32_t>());
    mlrt::MultiArray inputLen({1}, mlrt::MultiArrayDataType::Int32);
    inputLen.dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(prompt.size());
    std::shared_ptr<mlrt::State> state;
    std::vector<float> logits;
    {
        // The prefill's outputs go with this scope: the state keeps what it
        // took of the cache, and nothing else of them is held while decoding.
        const auto prefilled = models_.prefill->prediction(
            mlrt::DictionaryFeatureProvider{{"input_ids", inputIds}, {"input_len", inputLen}}, ModelArrays::runOnce());
        const auto logitsLast = ModelArrays::outputArray(*prefilled, "logits_last");
        const auto kvK = ModelArrays::outputArray(*prefilled, "kv_k");
        const auto kvV = ModelArrays::outputArray(*prefilled, "kv_v");
        if (!logitsLast || !kvK || !kvV) throw NeuTtsError::missingOutput("logits_last/kv_k/kv_v");
        result.prefillSeconds = secondsSince(clock);
        state = seedState(*kvK, *kvV);
        logits = floatBuffer(*logitsLast);
    }
    // Seeded anew for each call, so equal seeds give the same sequence of unit values.
    SplitMix64 rng(seed);

    clock = Clock::now();
    mlrt::MultiArray stepId({1, 1}, mlrt::MultiArrayDataType::Int32);
    mlrt::MultiArray curLen({1}, mlrt::MultiArrayDataType::Int32);
    std::vector<int> generated;
    // Counts the ids already taken in, so after a prompt of 100 ids the first decode step gets
    // cur_len 100.
    int position = static_cast<int>(prompt.size());
    // With a context of 1000 and a prompt of 100 ids, at most 899 tokens are drawn. A prompt that
    // already reaches the bound draws none and ends in noSpeechGenerated.
    while (position < geometry_.maxContext - 1) {
        // Keeps the end token out of the draw until minNewTokens tokens exist. With a minimum of
        // 3, the fourth draw is the first that can end the speech.
        const bool early = static_cast<int>(generated.size()) < geometry_.minNewTokens;
        const int token =
            sampleTopK(logits, topK, temperature, early ? std::optional<int>(endToken) : std::nullopt, rng);
        generated.push_back(token);
        // The end token is recorded but not fed to the decode model, since no further logits are
        // needed.
        if (token == endToken) break;
        stepId.dataAs<std::int32_t>()[0] = token;
        curLen.dataAs<std::int32_t>()[0] = position;
        const auto outputs = models_.decode->prediction(
            mlrt::DictionaryFeatureProvider{{"input_ids", stepId}, {"cur_len", curLen}}, *state);
        const auto next = ModelArrays::outputArray(*outputs, "logits");
        if (!next) throw NeuTtsError::missingOutput("logits");
        logits = floatBuffer(*next);
        ++position;
    }
    result.decodeSeconds = secondsSince(clock);
    result.tokenCount = static_cast<int>(generated.size());
    state.reset();  // the cache is not needed by the codec

    // Tokens that are not speech may have been drawn as well; they vanish here, so the code count
    // can be below the token count.
    const auto codes = NeuTtsPrompt::extractCodes(tokenizer, generated);
    if (codes.empty()) throw NeuTtsError::noSpeechGenerated();
    result.codeCount = static_cast<int>(codes.size());
    clock = Clock::now();
    result.samples = decodeCodes(codes);
    result.codecSeconds = secondsSince(clock);
    return result;
}

}  // namespace ossavin
