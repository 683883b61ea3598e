// Supertonic-3 and NeuTTS synthesis over seeded random weights, on one core
// and on all cores. Not run in CI.
//
// Supertonic-3 runs its published tensor geometry (128 text positions, a
// 256-wide text embedding, 144 latent channels, 3072 samples per latent step
// at 44.1 kHz, 8 flow steps). The interiors are ours: a text encoder of two
// 256-1024-256 layers, a vector estimator of a 144-512 projection, four
// 512-channel convolutions of width 3 conditioned on the mean text embedding
// and a 512-144 projection, and a vocoder of a 144-512 projection, three
// 512-channel convolutions and a 512-3072 projection per latent step. The
// reported figure is the real-time factor (wall time / audio seconds).
//
// NeuTTS runs its published cache geometry (28 layers, 4 key/value heads of
// 128, a 2048-position cache in half floats, a 768-token prefill window):
// every decode step attends over all 2048 cached positions in every layer
// through 512 x 512 query and output projections, and scores 66560 tokens
// (the 65536 speech tokens and the markers; the text vocabulary is left out)
// through a 512 x 66560 projection. The prefill only fills its cache
// outputs (234 MB of single floats, or 117 MB of half floats in the
// half-cache case, the form the decode state takes over without a copy), so
// the figure is decode tokens per second including the seeding of the
// state; 64 tokens per run. Beside it:
// limit_ratio, the decode step's time over the time of copying its bytes
// once (the decode program's weights and the 56 state buffers, see
// bench/support/decode_limits.h), and the peak resident memory of one
// synthesis, whole and above what the loaded models hold.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "../support/decode_limits.h"
#include "ossavin/tts/neutts/neutts_scripted_models.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/tts/neutts/neutts_prompt.h"
#include "ossavin/tts/neutts/neutts_synthesizer.h"
#include "ossavin/tts/supertonic/supertonic3_manager.h"
#include "ossavin/tts/supertonic/supertonic3_scripted_models.h"
#include "support/common/temp_dir.h"
#include "support/mlrt/model_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace ossavin;
using mlrt::testing::WeightBlobWriter;

// A float tensor type; -1 marks a flexible length.
std::string f32(const std::vector<std::int64_t>& dims) {
    std::string text = "tensor<fp32, [";
    for (std::size_t i = 0; i < dims.size(); ++i)
        text += (i ? ", " : "") + (dims[i] < 0 ? "?" : std::to_string(dims[i]));
    return text + "]>";
}

// Seeded random fp32 weights in the blob, as an inline literal.
class Weights {
public:
    std::string tensor(const std::vector<std::int64_t>& dims, float scale) {
        std::size_t n = 1;
        for (const auto d : dims) n *= static_cast<std::size_t>(d);
        return mlrt::testing::blobTensor("fp32", dims,
                                         writer_.addFloat32(mlrt::testing::randomWeights(n, ++seed_, scale)));
    }
    std::string values(const std::vector<std::int64_t>& dims, const std::vector<float>& data) {
        return mlrt::testing::blobTensor("fp32", dims, writer_.addFloat32(data));
    }
    void write(const fs::path& folder, const std::string& mil) const {
        mlrt::testing::writeModelFolder(folder, mil, &writer_);
        std::ofstream(folder / "coremldata.bin") << "bench";
    }

private:
    WeightBlobWriter writer_;
    unsigned seed_ = 0;
};

// A convolution over [1, in, ?] to [1, out, ?] (width `width`, same padding).
std::string conv(Weights& w, const std::string& out, const std::string& in, std::int64_t cin, std::int64_t cout,
                 int width) {
    const int pad = width / 2;
    return f32({1, cout, -1}) + " " + out + " = conv(pad = tensor<int32, [2]>([" + std::to_string(pad) + ", " +
           std::to_string(pad) + "]), pad_type = string(\"custom\"), weight = " + w.tensor({cout, cin, width}, 0.05f) +
           ", x = " + in + ");\n";
}

void writeSupertonicModels(const fs::path& repo) {
    {
        Weights w;
        w.write(
            repo / "DurationPredictor.mlmodelc",
            mlrt::testing::program("tensor<int32, [1, 128]> text_ids, tensor<fp32, [1, 1, 128]> text_mask, "
                                   "tensor<fp32, [1, 8, 16]> style_dp",
                                   "tensor<fp32, [1]> n = reduce_sum(axes = tensor<int32, [2]>([1, 2]), keep_dims = "
                                   "bool(false), x = text_mask);\n"
                                   "tensor<fp32, [1]> duration = mul(x = n, y = fp32(0.08));",
                                   "duration"));
    }
    {
        Weights w;
        w.write(repo / "TextEncoder.mlmodelc",
                mlrt::testing::program(
                    "tensor<int32, [1, 128]> text_ids, tensor<fp32, [1, 1, 128]> text_mask, tensor<fp32, [1, 50, 256]> "
                    "style_ttl",
                    "tensor<int32, [1, 128]> ids = clip(alpha = int32(0), beta = int32(511), x = text_ids);\n" +
                        f32({1, 128, 256}) +
                        " e = gather(axis = int32(0), indices = ids, x = " + w.tensor({512, 256}, 0.1f) + ");\n" +
                        f32({1, 128, 1024}) + " h = linear(weight = " + w.tensor({1024, 256}, 0.05f) + ", x = e);\n" +
                        f32({1, 128, 1024}) + " g = relu(x = h);\n" + f32({1, 128, 256}) +
                        " o = linear(weight = " + w.tensor({256, 1024}, 0.05f) + ", x = g);\n" + f32({1, 256, 128}) +
                        " text_emb = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = o);",
                    "text_emb"));
    }
    {
        Weights w;
        std::string body = conv(w, "h0", "noisy_latent", 144, 512, 1) + f32({1, 256, 1}) +
                           " t = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(true), x = text_emb);\n" +
                           conv(w, "tc", "t", 256, 512, 1);
        for (int b = 0; b < 4; ++b) {
            const std::string i = std::to_string(b), n = std::to_string(b + 1);
            body += conv(w, "c" + i, "h" + i, 512, 512, 3) + f32({1, 512, -1}) + " a" + i + " = add(x = c" + i +
                    ", y = tc);\n" + f32({1, 512, -1}) + " h" + n + " = relu(x = a" + i + ");\n";
        }
        body += conv(w, "d", "h4", 512, 144, 1) + f32({1, 144, -1}) + " dm = mul(x = d, y = latent_mask);\n" +
                f32({1, 144, -1}) + " denoised_latent = add(x = noisy_latent, y = dm);";
        w.write(repo / "VectorEstimator.mlmodelc",
                mlrt::testing::program(
                    "tensor<fp32, [1, 144, ?]> noisy_latent, tensor<fp32, [1, 256, 128]> text_emb, tensor<fp32, [1, "
                    "50, 256]> style_ttl, tensor<fp32, [1, 1, ?]> latent_mask, tensor<fp32, [1, 1, 128]> text_mask, "
                    "tensor<fp32, [1]> current_step, tensor<fp32, [1]> total_step",
                    body, "denoised_latent"));
    }
    {
        Weights w;
        std::string body = conv(w, "v0", "latent", 144, 512, 1);
        for (int b = 0; b < 3; ++b) {
            const std::string i = std::to_string(b), n = std::to_string(b + 1);
            body +=
                conv(w, "c" + i, "v" + i, 512, 512, 3) + f32({1, 512, -1}) + " v" + n + " = relu(x = c" + i + ");\n";
        }
        body += conv(w, "frames", "v3", 512, 3072, 1) + f32({1, -1, 3072}) +
                " ft = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = frames);\n" + f32({1, -1}) +
                " wav = reshape(shape = tensor<int32, [2]>([1, -1]), x = ft);";
        w.write(repo / "Vocoder.mlmodelc", mlrt::testing::program("tensor<fp32, [1, 144, ?]> latent", body, "wav"));
    }
}

class SupertonicRepository {
public:
    SupertonicRepository() {
        supertonic3_testing::writeRepository(dir_.path() / "supertonic-3");
        writeSupertonicModels(dir_.path() / "supertonic-3");
    }
    fs::path root() const { return dir_.path(); }

private:
    test_support::TempDir dir_;
};

// state.range(0): threads per prediction (0: all cores).
void BM_Supertonic3RealTimeFactor(benchmark::State& state) {
    static const SupertonicRepository repository;
    Supertonic3Manager::Options options;
    options.directory = repository.root();
    options.vectorEstimator = Supertonic3VectorEstimator::fp16Dynamic();
    options.maximumThreads = static_cast<int>(state.range(0));
    DownloadContext context;
    context.offline = true;
    Supertonic3Manager manager(options, context);
    manager.initialize();
    Supertonic3VoiceStyle style{
        "bench", std::vector<float>(12800, 0.01f), {1, 50, 256}, std::vector<float>(128, 1.0f), {1, 8, 16}};
    const std::string text = "The quick brown fox jumps over the lazy dog near the river.";
    double audioSeconds = 0;
    double wallSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = manager.synthesize(text, "en", style);
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        audioSeconds += static_cast<double>(result.samples.size()) / Supertonic3Constants::sampleRate;
        benchmark::DoNotOptimize(result.samples.data());
    }
    state.counters["rtf"] = wallSeconds / audioSeconds;
    state.counters["audio_s"] = audioSeconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Supertonic3RealTimeFactor)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

constexpr int kNeuTtsVocabulary = 66560;
constexpr int kNeuTtsTokens = 64;

// `cacheType`: the element type of the prefill's kv_k and kv_v ("fp32" or "fp16").
void writeNeuTtsModels(const fs::path& repo, int promptLength, const std::string& cacheType) {
    const NeuTtsGeometry g;
    const std::int64_t total = g.layerCount * g.blockSize();
    const std::string V = std::to_string(kNeuTtsVocabulary);
    const std::string cache = "tensor<" + cacheType + ", [" + std::to_string(total) + "]>";
    {
        Weights w;
        w.write(repo / std::string(ModelNames::NeuTts::prefillFile),
                mlrt::testing::program("tensor<int32, [1, 768]> input_ids, tensor<int32, [1]> input_len",
                                       "tensor<fp32, [1]> lf = cast(dtype = string(\"fp32\"), x = input_len);\n"
                                       "tensor<fp32, [1]> small = mul(x = lf, y = fp32(0.001));\n" +
                                           cache + " kv_k = tile(reps = tensor<int32, [1]>([" + std::to_string(total) +
                                           "]), x = small);\n" + cache + " kv_v = add(x = kv_k, y = kv_k);\n" +
                                           f32({kNeuTtsVocabulary}) +
                                           " logits_last = tile(reps = tensor<int32, [1]>([" + V + "]), x = small);",
                                       "logits_last, kv_k, kv_v"));
    }
    {
        Weights w;
        const std::string stateType = "tensor<fp16, [1, 4, 2048, 128]>";
        std::string params = "tensor<int32, [1, 1]> input_ids, tensor<int32, [1]> cur_len";
        std::string body =
            "tensor<fp32, [1, 1]> idf = cast(dtype = string(\"fp32\"), x = input_ids);\n"
            "tensor<fp32, [1, 1]> ids = mul(x = idf, y = fp32(0.00001));\n"
            "tensor<fp32, [1, 512]> x0 = tile(reps = tensor<int32, [2]>([1, 512]), x = ids);\n";
        for (int l = 0; l < g.layerCount; ++l) {
            const std::string i = std::to_string(l), n = std::to_string(l + 1);
            params += ", state<" + stateType + "> kv_k_" + i + ", state<" + stateType + "> kv_v_" + i;
            body += stateType + " k" + i + " = read_state(input = kv_k_" + i + ");\n" + stateType + " v" + i +
                    " = read_state(input = kv_v_" + i + ");\n" + f32({1, 4, 2048, 128}) + " kf" + i +
                    " = cast(dtype = string(\"fp32\"), x = k" + i + ");\n" + f32({1, 4, 2048, 128}) + " vf" + i +
                    " = cast(dtype = string(\"fp32\"), x = v" + i + ");\n" + f32({1, 512}) + " q" + i +
                    " = linear(weight = " + w.tensor({512, 512}, 0.05f) + ", x = x" + i + ");\n" + f32({1, 4, 1, 128}) +
                    " qh" + i + " = reshape(shape = tensor<int32, [4]>([1, 4, 1, 128]), x = q" + i + ");\n" +
                    f32({1, 4, 1, 2048}) + " s" + i +
                    " = matmul(transpose_x = bool(false), transpose_y = bool(true), x = qh" + i + ", y = kf" + i +
                    ");\n" + f32({1, 4, 1, 2048}) + " p" + i + " = softmax(axis = int32(-1), x = s" + i + ");\n" +
                    f32({1, 4, 1, 128}) + " a" + i +
                    " = matmul(transpose_x = bool(false), transpose_y = bool(false), x = p" + i + ", y = vf" + i +
                    ");\n" + f32({1, 512}) + " ar" + i + " = reshape(shape = tensor<int32, [2]>([1, 512]), x = a" + i +
                    ");\n" + f32({1, 512}) + " o" + i + " = linear(weight = " + w.tensor({512, 512}, 0.05f) +
                    ", x = ar" + i + ");\n" + f32({1, 512}) + " x" + n + " = add(x = x" + i + ", y = o" + i + ");\n";
        }
        // The end token wins from a fixed position on, so every run decodes
        // the same number of tokens.
        std::vector<float> endMask(kNeuTtsVocabulary, 0.0f);
        endMask[neutts_testing::kEndToken] = 1.0f;
        body += f32({1, kNeuTtsVocabulary}) + " scores = linear(weight = " + w.tensor({kNeuTtsVocabulary, 512}, 0.05f) +
                ", x = x" + std::to_string(g.layerCount) + ");\n" +
                "tensor<fp32, [1]> cl = cast(dtype = string(\"fp32\"), x = cur_len);\n"
                "tensor<fp32, [1]> late = sub(x = cl, y = fp32(" +
                std::to_string(promptLength + kNeuTtsTokens - 2) + ".5));\n" +
                "tensor<fp32, [1]> endLogit = mul(x = late, y = fp32(100000.0));\n" + f32({kNeuTtsVocabulary}) +
                " endRow = mul(x = " + w.values({kNeuTtsVocabulary}, endMask) + ", y = endLogit);\n";
        body += f32({1, kNeuTtsVocabulary}) + " logits = add(x = scores, y = endRow);";
        w.write(repo / std::string(ModelNames::NeuTts::decodeFile), mlrt::testing::program(params, body, "logits"));
    }
    {
        Weights w;
        w.write(
            repo / std::string(ModelNames::NeuTts::codecFile),
            mlrt::testing::program("tensor<int32, [1, ?]> codes",
                                   "tensor<fp32, [1, ?]> cf = cast(dtype = string(\"fp32\"), x = codes);\n"
                                   "tensor<fp32, [1, ?]> audio = tile(reps = tensor<int32, [2]>([1, 480]), x = cf);",
                                   "audio"));
    }
}

class NeuTtsRepository {
public:
    explicit NeuTtsRepository(const std::string& cacheType) {
        neutts_testing::writeRepository(repo());
        const auto tokenizer = NeuTtsBpeTokenizer::fromJson(neutts_testing::tokenizerJson());
        const auto prompt = NeuTtsPrompt::buildIds(tokenizer, kText, {{1, 2}, "ok"}, "neutral", 768);
        writeNeuTtsModels(repo(), static_cast<int>(prompt.size()), cacheType);
    }
    fs::path repo() const { return dir_.path() / "neutts-2e"; }
    static constexpr const char* kText = "hello world";

    NeuTtsModels models(int threads) const {
        const auto load = [&](std::string_view file) {
            mlrt::ModelConfiguration configuration;
            configuration.maximumThreads = threads;
            return mlrt::Model::load(repo() / std::string(file), configuration);
        };
        return {load(ModelNames::NeuTts::prefillFile), load(ModelNames::NeuTts::decodeFile),
                load(ModelNames::NeuTts::codecFile),
                std::make_shared<const NeuTtsBpeTokenizer>(repo() / std::string(ModelNames::NeuTts::tokenizerFile)),
                repo()};
    }

private:
    test_support::TempDir dir_;
};

// state.range(0): threads per prediction (0: all cores).
void runNeuTtsDecode(benchmark::State& state, const NeuTtsRepository& repository) {
    const NeuTtsSynthesizer synthesizer(repository.models(static_cast<int>(state.range(0))));
    double tokens = 0, steps = 0;
    double seconds = 0;
    double peakMiB = 0, peakGrowthMiB = 0;
    std::uint64_t seed = 1;
    for (auto _ : state) {
        const vantoril_bench::PeakResidentScope peak;
        const auto result = synthesizer.synthesize(NeuTtsRepository::kText, "emily", "neutral", 1.0f, 50, seed++);
        peakMiB = std::max(peakMiB, peak.peakMiB());
        peakGrowthMiB = std::max(peakGrowthMiB, peak.growthMiB());
        tokens += result.tokenCount;
        // The last token (the end token) runs no decode step.
        steps += result.tokenCount - 1;
        seconds += result.decodeSeconds;
        state.counters["prefill_ms"] = result.prefillSeconds * 1000;
    }
    state.counters["tokens_per_s"] = tokens / seconds;
    state.counters["tokens"] = tokens / static_cast<double>(state.iterations());
    const NeuTtsGeometry g;
    const std::size_t stateBytes = static_cast<std::size_t>(2 * g.layerCount * g.blockSize() * 2);
    vantoril_bench::reportDecodeLimits(
        state, seconds / steps,
        vantoril_bench::weightFileBytes(repository.repo() / std::string(ModelNames::NeuTts::decodeFile)) + stateBytes,
        static_cast<int>(state.range(0)));
    state.counters["peak_MiB"] = peakMiB;
    state.counters["peak_growth_MiB"] = peakGrowthMiB;
}
void BM_NeuTtsDecodeTokensPerSecond(benchmark::State& state) {
    static const NeuTtsRepository repository("fp32");
    runNeuTtsDecode(state, repository);
}
BENCHMARK(BM_NeuTtsDecodeTokensPerSecond)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_NeuTtsHalfCacheDecodeTokensPerSecond(benchmark::State& state) {
    static const NeuTtsRepository repository("fp16");
    runNeuTtsDecode(state, repository);
}
BENCHMARK(BM_NeuTtsHalfCacheDecodeTokensPerSecond)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
