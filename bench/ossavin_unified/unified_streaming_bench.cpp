// Real-time factor of the Parakeet Unified recognisers with an encoder of
// the real model's size: 24 conformer blocks at width 1024 (int8 weights,
// the same blocks as the model runtime's benchmark) over the 8× subsampled
// mel window, for each streaming geometry and for the offline 15 s windows,
// on one thread and on every core.
//
// The cache-free streaming encoder re-encodes its whole window (left
// context, chunk, look-ahead) for every chunk it commits, so its cost per
// second of audio grows as (left + chunk + right) / chunk: 7.4× the audio
// for 70/13/13, 12× for 70/7/7, 11.1× for 70/7/1 and 37× for 70/2/2.
//
// Counters: rtf = processing time / audio time (below 1 keeps up with live
// audio), windowMs = time per encoder window, gflops = matrix-product rate
// of the encoder. The decoding networks are the tests' small ones (their
// cost is a few LSTM steps per token, negligible beside the encoder).
//
// Run: ossavin_unified_bench --benchmark_min_time=1x (each case loads a
// 550 MB model; the first run writes them into a temporary folder).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "../mlrt/conformer_writer.h"
#include "ossavin/download/model_names.h"
#include "ossavin/unified/streaming_unified_asr_manager.h"
#include "ossavin/unified/unified_asr_manager.h"
#include "ossavin/unified/unified_fixture.h"
#include "support/common/temp_dir.h"
#include "support/mlrt/model_folder.h"

namespace {

namespace fs = std::filesystem;
namespace U = ossavin::ModelNames::ParakeetUnified;
using ossavin::UnifiedConfig;

constexpr int kLayers = 24;
constexpr double kAudioSeconds = 10.0;

// The conformer stack over the mel window: 8 mel frames of 128 bins make one
// 1024-wide encoder frame; the sum of its output, times zero, is `nothing`.
std::string conformerStack(bench_support::ConformerWeights& weights, std::int64_t T, std::int64_t F) {
    const std::string sF = std::to_string(F);
    std::string body =
        "tensor<fp32, [1, 128, " + std::to_string(8 * F) +
        "]> cm = slice_by_size(x = mel, begin = tensor<int32, [3]>([0, 0, 0]), size = "
        "tensor<int32, [3]>([1, 128, " +
        std::to_string(8 * F) + "]));\n" + "tensor<fp32, [1, 128, " + sF +
        ", 8]> cg = reshape(x = cm, shape = tensor<int32, [4]>([1, 128, " + sF + ", 8]));\n" + "tensor<fp32, [1, " +
        sF + ", 128, 8]> ct = transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = cg);\n" + "tensor<fp32, [1, " +
        sF + ", 1024]> L0in = reshape(x = ct, shape = tensor<int32, [3]>([1, " + sF + ", 1024]));\n";
    (void)T;
    for (int layer = 0; layer < kLayers; ++layer) {
        const std::string p = "L" + std::to_string(layer);
        body += bench_support::conformerBlock(weights, p, static_cast<int>(F), p + "in",
                                              "L" + std::to_string(layer + 1) + "in");
    }
    body += "tensor<fp32, [1]> deepSum = reduce_sum(x = L" + std::to_string(kLayers) +
            "in, axes = tensor<int32, [2]>([1, 2]), keep_dims = bool(false));\n"
            "tensor<fp32, [1]> nothing = mul(x = deepSum, y = fp32(0.0));\n";
    return body;
}

struct ModelSet {
    test_support::TempDir dir;
    fs::path folder;
    fs::path firstWeights;
    std::vector<float> speech;

    ModelSet() {
        folder = dir.path() / "parakeet-unified-en-0.6b";
        ossavin::testing::writeUnifiedModelSet(folder, {{}, false});
        speech = ossavin::testing::spokenWords(
            {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"}, 0.6);
        speech.resize(static_cast<std::size_t>(kAudioSeconds * 16000), 0.0f);
    }

    // Every encoder shares one weight file (hard links): the blocks'
    // weights do not depend on the window length.
    void writeEncoder(const fs::path& modelFolder, std::int64_t T, std::int64_t F) {
        if (fs::exists(modelFolder)) return;
        bench_support::ConformerWeights weights(true);
        const std::string work = conformerStack(weights, T, F);
        const std::string text = ossavin::testing::unifiedEncoderProgram(T, F, 0.5f, work);
        if (firstWeights.empty()) {
            mlrt::testing::writeModelFolder(modelFolder, text, &weights.writer());
            firstWeights = modelFolder / "weights" / "weight.bin";
        } else {
            mlrt::testing::writeModelFolder(modelFolder, text);
            fs::create_directories(modelFolder / "weights");
            fs::create_hard_link(firstWeights, modelFolder / "weights" / "weight.bin");
        }
    }
};

ModelSet& models() {
    static ModelSet set;
    return set;
}

mlrt::ModelConfiguration threads(int count) {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
    configuration.maximumThreads = count;
    return configuration;
}

void report(benchmark::State& state, double seconds, double windows, double flopsPerWindow) {
    state.counters["rtf"] = seconds / kAudioSeconds;
    state.counters["windowMs"] = 1000.0 * seconds / windows;
    state.counters["gflops"] = flopsPerWindow * windows / seconds / 1e9;
}

void streaming(benchmark::State& state, std::int64_t chunk, std::int64_t right) {
    const auto geometry = UnifiedConfig::standard(70, chunk, right);
    const std::int64_t T = geometry.windowSamples() / 160 + 1;
    const std::int64_t F = 70 + chunk + right;
    auto& set = models();
    set.writeEncoder(
        set.folder / U::streamingEncoderFile(ossavin::UnifiedEncoderPrecision::int8, geometry.contextSuffix()), T, F);
    ossavin::StreamingUnifiedAsrManager manager(threads(static_cast<int>(state.range(0))), geometry);
    manager.loadModels(set.folder);
    const double windows =
        1.0 + (kAudioSeconds * 16000 - static_cast<double>(geometry.chunkSamples() + geometry.rightSamples())) /
                  static_cast<double>(geometry.chunkSamples());
    for (auto _ : state) {
        manager.reset();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < set.speech.size(); i += 4000) {
            manager.appendSamples(std::span<const float>(set.speech).subspan(i, 4000));
            manager.processBufferedAudio();
        }
        benchmark::DoNotOptimize(manager.finish());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        report(state, seconds, windows + 1, kLayers * bench_support::conformerBlockFlops(static_cast<int>(F)));
    }
    state.SetLabel(manager.displayName());
}

void offline(benchmark::State& state) {
    auto& set = models();
    set.writeEncoder(set.folder / U::offlineEncoderInt8File, 1501, 187);
    ossavin::UnifiedAsrManager manager(threads(static_cast<int>(state.range(0))), UnifiedConfig::standard(70, 13, 13));
    manager.loadModels(set.folder);
    const double windows =
        static_cast<double>(manager.layout().chunkStarts(static_cast<std::int64_t>(set.speech.size())).size());
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(manager.transcribe(set.speech));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        report(state, seconds, windows, kLayers * bench_support::conformerBlockFlops(187));
    }
    state.SetLabel(manager.displayName());
}

void BM_Streaming_70_13_13(benchmark::State& s) { streaming(s, 13, 13); }
void BM_Streaming_70_7_7(benchmark::State& s) { streaming(s, 7, 7); }
void BM_Streaming_70_7_1(benchmark::State& s) { streaming(s, 7, 1); }
void BM_Streaming_70_2_2(benchmark::State& s) { streaming(s, 2, 2); }
void BM_Offline_15s(benchmark::State& s) { offline(s); }

// Argument: the encoder's thread cap (1, or 0 for one per core).
BENCHMARK(BM_Streaming_70_13_13)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Streaming_70_7_7)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Streaming_70_7_1)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Streaming_70_2_2)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Offline_15s)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
