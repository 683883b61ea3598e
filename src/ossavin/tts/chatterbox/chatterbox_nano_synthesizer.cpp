/*
 * Turns one text into samples in a single pass: tokenize, lay out one prefill window, draw speech
 * tokens one at a time, then render them. The prefill yields both the first scores and the decode
 * state, and each decode step refills the same score buffer that the next draw reads. One
 * generator, seeded by the caller, serves the token draws first and the render noise afterwards,
 * so the order of draws is part of the result. All that changes during a call is local to
 * synthesize; the members are only read.
 */
#include "ossavin/tts/chatterbox/chatterbox_nano_synthesizer.h"

#include <algorithm>
#include <chrono>

#include "base/concurrency/cancellation.h"

#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/chatterbox/chatterbox_ml_support.h"
#include "ossavin/tts/chatterbox/chatterbox_render.h"
#include "ossavin/tts/chatterbox/chatterbox_sampling.h"

namespace ossavin {

namespace {

using NanoClock = std::chrono::steady_clock;
constexpr int kNanoVocab = ChatterboxNanoConstants::outputVocabSize;

double elapsedSince(NanoClock::time_point start) {
    return std::chrono::duration<double>(NanoClock::now() - start).count();
}

}  // namespace

ChatterboxNanoSynthesizer::ChatterboxNanoSynthesizer(std::shared_ptr<const ChatterboxNanoModels> models,
                                                     ChatterboxNanoGeometry geometry)
    : models_(std::move(models)), geometry_(geometry) {
    ChatterboxMLSupport::requireDecodeRoom(geometry_);
}

ChatterboxNanoSynthesizer::Result ChatterboxNanoSynthesizer::synthesize(std::string_view text, const Settings& settings,
                                                                        std::uint64_t seed) const {
    const ChatterboxNanoModels& m = *models_;
    const ChatterboxTables::Nano& tables = *m.tables;
    const ChatterboxTables::Voice& voice = *m.voice;
    const ChatterboxNanoGeometry& g = geometry_;
    const std::int64_t H = g.hiddenSize;
    SplitMix64 rng(seed);

    const int C = static_cast<int>(voice.condEmb.rows);
    // Tokens past the window are never used: tokenizing stops one past it,
    // so a text over the window is reported as more than the budget.
    const auto window = static_cast<std::size_t>(std::max(0, g.prefillLength - 1 - C));
    const std::vector<int> ids = m.tokenizer->encode(ChatterboxNanoTokenizer::puncNorm(text), window);
    const int N = static_cast<int>(ids.size());
    // Rows in use: C of conditioning, N of text, one speech start. If W is 512 and C were 100, the
    // window would be 411 ids: 411 give L = 512 and fit, 412 give 513 and throw.
    const int L = C + N + 1;
    if (L > g.prefillLength) throw ChatterboxError::textTooLong(g.prefillLength - 1 - C);
    // The first decode step runs at position L, so L itself must lie inside the context.
    if (L >= g.maxContext)
        throw ChatterboxError::processingFailed("the decode context is shorter than the prefill window");

    mlrt::MultiArray embeds({1, g.prefillLength, H}, mlrt::MultiArrayDataType::Float32);
    float* out = embeds.dataAs<float>();
    // std::copy returns the end of what it wrote, so out moves on row by row. The text rows land
    // at row C only if condEmb.values holds C x H floats.
    out = std::copy(voice.condEmb.values.begin(), voice.condEmb.values.end(), out);
    for (int id : ids) out = std::copy(tables.textEmb.row(id), tables.textEmb.row(id) + H, out);
    const float* startRow = tables.speechEmb.row(ChatterboxNanoConstants::startSpeechToken);
    std::copy(startRow, startRow + H, out);
    Result result;
    auto prefill = ChatterboxMLSupport::prefillAndSeed(*m.prefill, *m.decode, embeds, L, {"logits"}, g.layerCount,
                                                       g.layerElements());
    result.prefillSeconds = prefill.prefillSeconds;
    const mlrt::MultiArray logits0 = prefill.outputs->multiArray("logits");
    mlrt::State& state = *prefill.state;
    auto clock = NanoClock::now();

    std::vector<float> scores(kNanoVocab);
    ChatterboxMLSupport::readFloats(logits0, 0, scores);
    mlrt::MultiArray stepEmbeds({1, 1, H}, mlrt::MultiArrayDataType::Float32);
    // Step d runs at position L + d. With X = 1536 and L = 512 this allows at most 1023 steps, the
    // last at position 1534, unless maxNewTokens is lower.
    const int stepLimit = std::min(g.maxContext - 1 - L, ChatterboxNanoConstants::maxNewTokens);
    const int P = static_cast<int>(voice.promptTokens.size());
    // The prompt, the drawn tokens and the closing silence share the flow's token bucket, so the
    // silence is set aside before drawing starts. If nothing is left the budget is 0 and the first
    // speech token already fails.
    const int budget = std::max(0, g.flowTokenBucket - P - ChatterboxNanoConstants::silenceTokenCount);
    std::vector<int> history;
    std::vector<int> speechTokens;
    int decodeCalls = 0;
    bool stopped = false;
    while (true) {
        base::checkCancellation();
        const std::vector<int> start{ChatterboxNanoConstants::startSpeechToken};
        // The start token stands in for the history on the first draw only; afterwards the penalty
        // sees just the drawn tokens.
        const int token =
            ChatterboxSampling::sampleNano(scores, history.empty() ? start : history, settings.temperature,
                                           settings.topK, settings.topP, settings.repetitionPenalty, rng);
        history.push_back(token);
        if (token == ChatterboxNanoConstants::stopSpeechToken) {
            stopped = true;
            break;
        }
        // A token at or above speechVocabSize is not rendered, but it stays in the history and is
        // still fed back to the model.
        if (token < ChatterboxNanoConstants::speechVocabSize) speechTokens.push_back(token);
        if (static_cast<int>(speechTokens.size()) > budget)
            throw ChatterboxError::generationTooLong(static_cast<int>(speechTokens.size()), budget);
        const float* row = tables.speechEmb.row(token);
        std::copy(row, row + H, stepEmbeds.dataAs<float>());
        const auto outputs = ChatterboxMLSupport::decodeStep(*m.decode, stepEmbeds, L + decodeCalls, state);
        // The sampler scaled and cut the scores in place, so the whole buffer has to be refilled
        // before the next draw.
        ChatterboxMLSupport::readFloats(
            ChatterboxMLSupport::requiredOutput(*outputs, "logits", "decode outputs missing"), 0, scores);
        ++decodeCalls;
        if (decodeCalls == stepLimit) break;
    }
    // Each draw but the stop token led to one decode call: a stop on the fourth draw gives 3 calls
    // and 4 sampled tokens.
    result.sampledTokenCount = decodeCalls + (stopped ? 1 : 0);
    result.decodeSeconds = elapsedSince(clock);
    // Tested before the silence is appended, which would hide that nothing was spoken, for example
    // when the first draw is the stop token.
    if (speechTokens.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    speechTokens.insert(speechTokens.end(), ChatterboxNanoConstants::silenceTokenCount,
                        ChatterboxNanoConstants::silenceToken);
    const int S = static_cast<int>(speechTokens.size());
    result.speechTokenCount = S;

    // The state reference points into prefill, so no decode step may follow this line.
    prefill = {};  // the cache and the prefill's outputs are not needed to render
    result.samples =
        ChatterboxRender::renderSpeech(*m.flow, *m.vocoder, voice, speechTokens, {g.flowTokenBucket, g.melFrameBucket},
                                       rng, result.flowSeconds, result.vocoderSeconds);
    return result;
}

}  // namespace ossavin
