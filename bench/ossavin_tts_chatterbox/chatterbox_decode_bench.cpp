// Multilingual Chatterbox synthesis at the published geometry: a prefill
// window of 256, a decode context of 1024 positions, 30 layers of 16
// key/value heads of 64 (a decode state of 252 MB in half floats, prefill
// key/value outputs of 126 MB each) and 8194 scores per guidance row.
//
// The decode program attends over its whole state in every layer (query
// and output projections of 1024 x 1024 seeded random fp16 weights, scores
// against all 1024 cached keys, the weighted sum of the values) and adds a
// token script to its output projection so every run decodes the same 24
// tokens. The flow and vocoder are the small test programs at the real
// buckets (500 tokens, 1000 frames).
//
// Reports decode tokens per second on one core and on all cores, the
// limit_ratio (the decode step's time over the time of copying its bytes
// once: the 60 state buffers and the query, output and vocabulary
// projections, see bench/support/decode_limits.h), and the peak resident
// memory of one synthesis (prefill, state seeding, decode, flow, vocoder),
// whole and above what the loaded models hold. Not run in CI.

#include <benchmark/benchmark.h>

#include <string>

#include "../../tests/ossavin/tts/chatterbox/chatterbox_fixture.h"
#include "../support/decode_limits.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/tts/chatterbox/chatterbox_synthesizer.h"
#include "support/common/temp_dir.h"
#include "support/mlrt/model_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace ossavin;
using mlrt::testing::blobTensor;
using mlrt::testing::WeightBlobWriter;

constexpr int kScriptedTokens = 24;
const char* const kText = "hi there";

std::string ints(const std::vector<std::int64_t>& values) {
    std::string text = "tensor<int32, [" + std::to_string(values.size()) + "]>([";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "])";
}

std::string fp(const std::string& type, const std::vector<std::int64_t>& shape) {
    std::string text = "tensor<" + type + ", [";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]>";
}

void writeBenchPrograms(const fs::path& repoDir, const ChatterboxGeometry& g, int start) {
    const std::int64_t H = g.hiddenSize, X = g.maxContext, heads = g.kvHeads, D = g.headDim;
    const std::int64_t V = ChatterboxConstants::outputVocabSize;
    const std::int64_t layerElements = g.layerElements();
    // Prefill: constant scores favouring the first token, filled key/value outputs.
    {
        WeightBlobWriter w;
        std::vector<float> logits(static_cast<std::size_t>(2 * V), 0.0f);
        logits[100] = logits[V + 100] = 30.0f;
        const auto logitsAt = w.addFloat32(logits);
        std::vector<float> align(static_cast<std::size_t>(3 * 2 * X));
        for (std::size_t i = 0; i < align.size(); ++i) align[i] = 0.001f * static_cast<float>(i % X + 1);
        const auto alignAt = w.addFloat32(align);
        std::string body = fp("fp32", {2, V}) +
                           " logits = const()[name = string(\"l\"), val = " + blobTensor("fp32", {2, V}, logitsAt) +
                           "];\n";
        body += fp("fp32", {3, 2, X}) +
                " align_attn = const()[name = string(\"a\"), val = " + blobTensor("fp32", {3, 2, X}, alignAt) + "];\n";
        for (const char* name : {"kv_k", "kv_v"})
            body += fp("fp16", {g.layerCount, layerElements}) + " " + name +
                    " = fill(shape = " + ints({g.layerCount, layerElements}) + ", value = fp16(0x1p-4));\n";
        mlrt::testing::writeModelFolder(
            repoDir / ModelNames::Chatterbox::prefillFile,
            mlrt::testing::program(fp("fp32", {2, g.prefillLength, H}) + " inputs_embeds, tensor<int32, [1]> input_len",
                                   body, "logits, align_attn, kv_k, kv_v"),
            &w);
    }
    // Decode: attention over the whole state in every layer.
    {
        WeightBlobWriter w;
        std::string params = fp("fp32", {2, 1, H}) + " inputs_embeds, tensor<int32, [1]> cur_len";
        for (int l = 0; l < g.layerCount; ++l)
            for (const char* kind : {"kv_k_", "kv_v_"})
                params += ", state<" + fp("fp16", {2, heads, X, D}) + "> " + kind + std::to_string(l);
        std::string body;
        std::string x = "inputs_embeds";
        for (int l = 0; l < g.layerCount; ++l) {
            const std::string s = std::to_string(l);
            const auto wq = w.addFloat16(mlrt::testing::randomWeights(std::size_t(H * H), 100 + l, 0.03f));
            const auto wo = w.addFloat16(mlrt::testing::randomWeights(std::size_t(H * H), 200 + l, 0.03f));
            body += fp("fp16", {H, H}) + " wq" + s + " = const()[name = string(\"wq" + s +
                    "\"), val = " + blobTensor("fp16", {H, H}, wq) + "];\n";
            body += fp("fp16", {H, H}) + " wo" + s + " = const()[name = string(\"wo" + s +
                    "\"), val = " + blobTensor("fp16", {H, H}, wo) + "];\n";
            body += fp("fp32", {2, 1, H}) + " q" + s + " = linear(weight = wq" + s + ", x = " + x + ");\n";
            body += fp("fp32", {2, 1, heads, D}) + " qh" + s + " = reshape(shape = " + ints({2, 1, heads, D}) +
                    ", x = q" + s + ");\n";
            body += fp("fp32", {2, heads, 1, D}) + " qt" + s + " = transpose(perm = " + ints({0, 2, 1, 3}) +
                    ", x = qh" + s + ");\n";
            for (const char* kind : {"k", "v"}) {
                body += fp("fp16", {2, heads, X, D}) + " " + kind + "16_" + s + " = read_state(input = kv_" + kind +
                        "_" + s + ");\n";
                body += fp("fp32", {2, heads, X, D}) + " " + kind + "_" + s +
                        " = cast(dtype = string(\"fp32\"), x = " + kind + "16_" + s + ");\n";
            }
            body += fp("fp32", {2, heads, 1, X}) + " sc" + s +
                    " = matmul(transpose_x = bool(false), transpose_y = bool(true), x = qt" + s + ", y = k_" + s +
                    ");\n";
            body += fp("fp32", {2, heads, 1, X}) + " p" + s + " = softmax(axis = int32(-1), x = sc" + s + ");\n";
            body += fp("fp32", {2, heads, 1, D}) + " o" + s + " = matmul(x = p" + s + ", y = v_" + s + ");\n";
            body += fp("fp32", {2, 1, heads, D}) + " ot" + s + " = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = o" +
                    s + ");\n";
            body +=
                fp("fp32", {2, 1, H}) + " of" + s + " = reshape(shape = " + ints({2, 1, H}) + ", x = ot" + s + ");\n";
            body += fp("fp32", {2, 1, H}) + " op" + s + " = linear(weight = wo" + s + ", x = of" + s + ");\n";
            body += fp("fp32", {2, 1, H}) + " h" + s + " = add(x = " + x + ", y = op" + s + ");\n";
            x = "h" + s;
        }
        const auto wout = w.addFloat16(mlrt::testing::randomWeights(std::size_t(V * H), 300, 0.03f));
        body += fp("fp16", {V, H}) +
                " wout = const()[name = string(\"wout\"), val = " + blobTensor("fp16", {V, H}, wout) + "];\n";
        body += fp("fp32", {2, 1, V}) + " proj = linear(weight = wout, x = " + x + ");\n";
        body += fp("fp32", {2, V}) + " projected = reshape(shape = " + ints({2, V}) + ", x = proj);\n";
        // The script: position start + t favours a new token for 200 steps, then the stop token.
        std::vector<float> script(static_cast<std::size_t>(X * 2 * V), 0.0f);
        for (std::int64_t p = 0; p < X; ++p) {
            const std::int64_t t = p - start + 1;
            const std::int64_t token = t >= 1 && t < kScriptedTokens ? 100 + (t * 37) % 6000 : 6562;
            script[std::size_t(p * 2 * V + token)] = script[std::size_t(p * 2 * V + V + token)] = 30.0f;
        }
        const auto scriptAt = w.addFloat16(script);
        body += fp("fp16", {X, 2 * V}) +
                " table = const()[name = string(\"table\"), val = " + blobTensor("fp16", {X, 2 * V}, scriptAt) + "];\n";
        body += fp("fp16", {1, 2 * V}) + " row16 = gather(axis = int32(0), indices = cur_len, x = table);\n";
        body += fp("fp32", {1, 2 * V}) + " row32 = cast(dtype = string(\"fp32\"), x = row16);\n";
        body += fp("fp32", {2, V}) + " row = reshape(shape = " + ints({2, V}) + ", x = row32);\n";
        body += fp("fp32", {2, V}) + " logits = add(x = projected, y = row);\n";
        std::vector<float> align(static_cast<std::size_t>(3 * X));
        for (std::size_t i = 0; i < align.size(); ++i) align[i] = 0.001f * static_cast<float>(i % X + 1);
        body += fp("fp32", {3, X}) +
                " align_attn = const()[name = string(\"a\"), val = " + blobTensor("fp32", {3, X}, w.addFloat32(align)) +
                "];\n";
        mlrt::testing::writeModelFolder(repoDir / ModelNames::Chatterbox::decodeFile,
                                        mlrt::testing::program(params, body, "logits, align_attn"), &w);
    }
    chatterbox_test::writeMultilingualRenderPrograms(repoDir, g);
}

struct BenchRepository {
    test_support::TempDir dir;
    ChatterboxGeometry geometry;
    fs::path repoDir = dir.path() / "chatterbox-multilingual";
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Multilingual> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;

    BenchRepository() {
        for (const auto& [path, bytes] : chatterbox_test::multilingualAuxFiles(geometry))
            chatterbox_test::writeFile(repoDir / path, bytes);
        tokenizer = std::make_shared<ChatterboxTokenizer>(repoDir / ModelNames::Chatterbox::tokenizerFile);
        tables = std::make_shared<ChatterboxTables::Multilingual>(
            ChatterboxTables::load(repoDir / ModelNames::Chatterbox::tablesFile));
        voice = std::make_shared<ChatterboxTables::Voice>(
            ChatterboxTables::loadVoice(repoDir / ModelNames::Chatterbox::defaultVoiceFile));
        const int n = static_cast<int>(tokenizer->encode(ChatterboxTokenizer::puncNorm(kText), "en").size()) + 2;
        writeBenchPrograms(repoDir, geometry, chatterbox_test::kConditioningRows + n + 2);
    }

    std::shared_ptr<const ChatterboxModels> models(int threads) const {
        mlrt::ModelConfiguration configuration;
        configuration.computeUnits = mlrt::ComputeUnits::cpuOnly;
        configuration.maximumThreads = threads;
        auto set = std::make_shared<ChatterboxModels>();
        set->prefill = mlrt::Model::load(repoDir / ModelNames::Chatterbox::prefillFile, configuration);
        set->decode = mlrt::Model::load(repoDir / ModelNames::Chatterbox::decodeFile, configuration);
        set->flow = mlrt::Model::load(repoDir / ModelNames::Chatterbox::flowFile, configuration);
        set->vocoder = mlrt::Model::load(repoDir / ModelNames::Chatterbox::vocoderFile, configuration);
        set->tokenizer = tokenizer;
        set->tables = tables;
        set->voice = voice;
        set->repoDir = repoDir;
        return set;
    }
};

const BenchRepository& repository() {
    static const BenchRepository instance;
    return instance;
}

// The bytes one decode step reads: every layer's two state buffers and its
// query and output projections, and the vocabulary projection (fp16).
std::size_t decodeStepBytes(const ChatterboxGeometry& g) {
    const std::int64_t state = 2 * g.layerCount * g.layerElements() * 2;
    const std::int64_t projections = 2 * g.layerCount * std::int64_t{g.hiddenSize} * g.hiddenSize * 2;
    const std::int64_t vocabulary = std::int64_t{ChatterboxConstants::outputVocabSize} * g.hiddenSize * 2;
    return static_cast<std::size_t>(state + projections + vocabulary);
}

// state.range(0): decode threads (0: all cores).
void BM_ChatterboxMultilingualDecode(benchmark::State& state) {
    const auto models = repository().models(static_cast<int>(state.range(0)));
    const ChatterboxSynthesizer synthesizer(models, repository().geometry);
    double decodeSeconds = 0;
    double tokens = 0, steps = 0;
    double peakMiB = 0, peakGrowthMiB = 0;
    for (auto _ : state) {
        const vantoril_bench::PeakResidentScope peak;
        const auto result = synthesizer.synthesize(kText, "en", {}, 7);
        peakMiB = std::max(peakMiB, peak.peakMiB());
        peakGrowthMiB = std::max(peakGrowthMiB, peak.growthMiB());
        decodeSeconds += result.decodeSeconds;
        tokens += result.sampledTokenCount;
        // The last sampled token (the stop token) runs no decode step.
        steps += result.sampledTokenCount - 1;
        benchmark::DoNotOptimize(result.samples.data());
    }
    state.counters["decode_tokens_per_s"] = tokens / decodeSeconds;
    vantoril_bench::reportDecodeLimits(state, decodeSeconds / steps, decodeStepBytes(repository().geometry),
                                       int(state.range(0)));
    state.counters["peak_MiB"] = peakMiB;
    state.counters["peak_growth_MiB"] = peakGrowthMiB;
}
BENCHMARK(BM_ChatterboxMultilingualDecode)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
