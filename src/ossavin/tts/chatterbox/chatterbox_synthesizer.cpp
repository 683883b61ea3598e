/*
 * Synthesizes text in a given language by running two batch rows side by side, row 0 with the text
 * and row 1 without its token embeddings, and mixing their scores by cfgWeight. One token is drawn
 * from the mix and fed back to both rows, so they differ only in the text. Each model pass also
 * returns attention maps, whose mean goes to the analyzer together with the mixed scores before
 * every draw. One seeded generator serves the draws and then the rendering, which starts only once
 * the token count is known to fit the flow bucket.
 */
#include "ossavin/tts/chatterbox/chatterbox_synthesizer.h"

#include <algorithm>
#include <chrono>

#include "base/concurrency/cancellation.h"
#include "base/text/case_folding.h"
#include "ossavin/tts/chatterbox/chatterbox_alignment_analyzer.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/chatterbox/chatterbox_ml_support.h"
#include "ossavin/tts/chatterbox/chatterbox_render.h"
#include "ossavin/tts/chatterbox/chatterbox_sampling.h"

namespace ossavin {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kVocab = ChatterboxConstants::outputVocabSize;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The mean of the three attention maps for one query row, over `length` key
// positions: map m's row starts at m x mapStride + rowOffset.
std::vector<float> meanAlignRow(const mlrt::MultiArray& align, std::int64_t mapStride, std::int64_t rowOffset,
                                int length) {
    std::vector<float> row(static_cast<std::size_t>(length), 0.0f);
    std::vector<float> map(row.size());
    for (int m = 0; m < 3; ++m) {
        ChatterboxMLSupport::readFloats(align, m * mapStride + rowOffset, map);
        for (std::size_t j = 0; j < row.size(); ++j) row[j] += map[j];
    }
    for (float& v : row) v /= 3.0f;
    return row;
}

// Adds to what is already there, so the target must start at zero or hold a part of the sum, such
// as the token embedding before its position is added.
void addRow(float* out, const ChatterboxTables::Table& table, std::int64_t row, std::int64_t width) {
    const float* values = table.row(row);
    for (std::int64_t j = 0; j < width; ++j) out[j] += values[j];
}

}  // namespace

ChatterboxSynthesizer::ChatterboxSynthesizer(std::shared_ptr<const ChatterboxModels> models,
                                             ChatterboxGeometry geometry)
    : models_(std::move(models)), geometry_(geometry) {
    ChatterboxMLSupport::requireDecodeRoom(geometry_);
}

ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(std::string_view text, std::string_view language,
                                                                const Settings& settings, std::uint64_t seed) const {
    // Lowercased first, so the support check and the tokenizer both get the same form whatever the
    // caller's case.
    const std::string lang = base::text::lowercased(language);
    if (!ChatterboxConstants::isSupportedLanguage(lang)) throw ChatterboxError::unsupportedLanguage(lang);
    const ChatterboxModels& m = *models_;
    const ChatterboxTables::Multilingual& tables = *m.tables;
    const ChatterboxTables::Voice& voice = *m.voice;
    const ChatterboxGeometry& g = geometry_;
    const std::int64_t H = g.hiddenSize;
    SplitMix64 rng(seed);

    const int C = static_cast<int>(voice.condEmb.rows);
    // Tokens past the window are never used: tokenizing stops one past it,
    // so a text over the window is reported as more than the budget.
    const auto window = static_cast<std::size_t>(std::max(0, g.prefillLength - 4 - C));
    std::vector<int> ids = m.tokenizer->encode(ChatterboxTokenizer::puncNorm(text), lang, window);
    ids.insert(ids.begin(), ChatterboxConstants::startTextToken);
    ids.push_back(ChatterboxConstants::stopTextToken);
    const int n = static_cast<int>(ids.size());
    // Two text markers are already in n, and two speech starts are added. If W is 512 and C were
    // 100, the window would be 408 ids: 408 give n = 410 and exactly 512 rows, 409 are refused.
    // The budget named in the error, 410, counts the markers.
    const int contextLen = C + n + 2;
    if (contextLen > g.prefillLength) throw ChatterboxError::textTooLong(g.prefillLength - 2 - C);
    // The first decode step runs at position contextLen, which therefore has to be inside the
    // context.
    if (contextLen >= g.maxContext)
        throw ChatterboxError::processingFailed("the decode context is shorter than the prefill window");

    // Prefill embeddings: conditioning, text (row 1 without token embeddings), two speech starts.
    mlrt::MultiArray embeds({2, g.prefillLength, H}, mlrt::MultiArrayDataType::Float32);
    // Built once and copied four times, twice into each batch row; both copies carry speech
    // position 0.
    std::vector<float> start(static_cast<std::size_t>(H), 0.0f);
    addRow(start.data(), tables.speechEmb, ChatterboxConstants::startSpeechToken, H);
    addRow(start.data(), tables.speechPos, 0, H);
    for (int b = 0; b < 2; ++b) {
        float* out = embeds.dataAs<float>() + std::int64_t{b} * g.prefillLength * H;
        std::copy(voice.condEmb.values.begin(), voice.condEmb.values.end(), out);
        out += std::int64_t{C} * H;
        for (int k = 0; k < n; ++k, out += H) {
            // Row 1 still gets the text positions, so both rows have the same length and layout
            // and share one position counter.
            if (b == 0) addRow(out, tables.textEmb, ids[static_cast<std::size_t>(k)], H);
            addRow(out, tables.textPos, k, H);
        }
        std::copy(start.begin(), start.end(), out);
        std::copy(start.begin(), start.end(), out + H);
    }
    Result result;
    auto prefill = ChatterboxMLSupport::prefillAndSeed(*m.prefill, *m.decode, embeds, contextLen,
                                                       {"logits", "align_attn"}, g.layerCount, g.layerElements());
    result.prefillSeconds = prefill.prefillSeconds;
    const mlrt::MultiArray logits0 = prefill.outputs->multiArray("logits");
    const mlrt::MultiArray align0 = prefill.outputs->multiArray("align_attn");
    mlrt::State& state = *prefill.state;
    auto clock = Clock::now();

    // The text rows, markers included, take positions C to C + n - 1 of the window, and this range
    // is what the analyzer is given.
    ChatterboxAlignmentAnalyzer analyzer(C, C + n, ChatterboxConstants::stopSpeechToken);
    // Starting with the start token gives the analyzer a previous token on the first step. It also
    // stays in the penalty's history for the whole call.
    std::vector<int> generated{ChatterboxConstants::startSpeechToken};
    std::vector<int> speechTokens;
    // Step t runs at position contextLen + t, so this limit keeps the last one at or below
    // maxContext - 2.
    const int maxSteps = std::min(g.maxContext - 1 - contextLen, ChatterboxConstants::maxNewTokens);
    mlrt::MultiArray stepEmbeds({2, 1, H}, mlrt::MultiArrayDataType::Float32);
    const std::int64_t X = g.maxContext;
    // The prefill's maps hold two query rows of X keys each, hence the stride of 2X: the second
    // row of map 2 starts at 5X. The analyzer's first step gets both rows.
    std::vector<std::vector<float>> alignRows{meanAlignRow(align0, 2 * X, 0, contextLen),
                                              meanAlignRow(align0, 2 * X, X, contextLen)};
    // Holds both batch rows one after the other, the conditioned scores first and the
    // unconditioned ones from kVocab on.
    std::vector<float> scores(2 * kVocab);
    ChatterboxMLSupport::readFloats(logits0, 0, scores);
    std::vector<float> mixed(kVocab);
    int sampled = 0;
    for (int t = 0;; ++t) {
        base::checkCancellation();
        // A weight of 0 takes the conditioned row as it is, without reading the
        // unconditioned one (0 times an infinite difference would be NaN).
        for (int i = 0; i < kVocab; ++i) {
            const float c = scores[static_cast<std::size_t>(i)];
            // Pushes the scores away from what the model would say without the text: 2 against 1
            // with a weight of 0.5 gives 2.5.
            mixed[static_cast<std::size_t>(i)] =
                settings.cfgWeight == 0.0f
                    ? c
                    : c + settings.cfgWeight * (c - scores[static_cast<std::size_t>(kVocab + i)]);
        }
        // Comes before the sampler, which overwrites mixed. The last entry of generated is still
        // the token of the previous step here.
        analyzer.step(mixed, alignRows, generated.back());
        const int token = ChatterboxSampling::sampleMultilingual(
            mixed, generated, settings.temperature, settings.repetitionPenalty, settings.minP, settings.topP, rng);
        generated.push_back(token);
        ++sampled;
        // The stop token is counted in sampled but never fed back or rendered.
        if (token == ChatterboxConstants::stopSpeechToken) break;
        if (token < ChatterboxConstants::speechVocabSize) speechTokens.push_back(token);

        float* step = stepEmbeds.dataAs<float>();
        // Cleared on every step because addRow adds, and the previous token's embedding is still
        // in the buffer.
        std::fill(step, step + 2 * H, 0.0f);
        addRow(step, tables.speechEmb, token, H);
        // Position 0 belongs to the start token, so the first drawn token takes position 1.
        addRow(step, tables.speechPos, t + 1, H);
        std::copy(step, step + H, step + H);
        const auto out = ChatterboxMLSupport::decodeStep(*m.decode, stepEmbeds, contextLen + t, state);
        const mlrt::MultiArray logits = ChatterboxMLSupport::requiredOutput(*out, "logits", "decode outputs missing");
        const mlrt::MultiArray align =
            ChatterboxMLSupport::requiredOutput(*out, "align_attn", "decode outputs missing");
        ChatterboxMLSupport::readFloats(logits, 0, scores);
        // Replaces the rows instead of appending, so the analyzer sees only the newest query. Its
        // length grows by one key per step, and the decode maps hold a single row each, hence the
        // stride of X.
        alignRows.assign(1, meanAlignRow(align, X, 0, contextLen + t + 1));
        if (sampled == maxSteps) break;
    }
    result.decodeSeconds = secondsSince(clock);
    result.sampledTokenCount = sampled;
    if (speechTokens.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    const int P = static_cast<int>(voice.promptTokens.size());
    const int S = static_cast<int>(speechTokens.size());
    // The budget is checked once after the loop, and no silence is appended, so S is just the
    // drawn speech tokens. With a bucket of 500 and P = 250, 250 tokens pass and 251 fail.
    if (P + S > g.flowTokenBucket) throw ChatterboxError::generationTooLong(S, g.flowTokenBucket - P);

    // The state reference points into prefill and must not be used after this.
    prefill = {};  // the cache and the prefill's outputs are not needed to render
    result.samples =
        ChatterboxRender::renderSpeech(*m.flow, *m.vocoder, voice, speechTokens, {g.flowTokenBucket, g.melFrameBucket},
                                       rng, result.flowSeconds, result.vocoderSeconds);
    result.speechTokenCount = S;
    return result;
}

}  // namespace ossavin
