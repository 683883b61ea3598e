// Real-time factor of the streaming diarizer (chunks of 10 s, segmentation,
// one embedding per local speaker, speaker assignment) on 10 minutes of two
// voices taking turns of 2 to 12 s, with scripted models of the real models'
// sizes: the segmentation model carries 20 dense 270 × 270 layers over its
// 589 frames (1.46 M weights, as the 1.47 M of the real one), the embedding
// model 90 (6.6 M weights, as the real ResNet). Each model prediction runs
// on one thread; run the benchmark under `taskset -c 0` for one core.
//
// realTimeFactor = processing seconds / audio seconds (below 1 is faster
// than real time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "ossavin/diarizer/streaming/diarizer_manager.h"
#include "support/common/temp_dir.h"
#include "support/diarizer_models/scripted_diarizer_models.h"

namespace {

constexpr double kAudioSeconds = 600;

// Turns of a low (400 Hz) and a high (5 kHz) voice with short pauses.
std::vector<float> tenMinutesOfTurns() {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> turn(2.0, 12.0), pause(0.2, 1.0);
    std::vector<float> out;
    const auto total = static_cast<std::size_t>(kAudioSeconds * 16000);
    out.reserve(total);
    bool low = true;
    while (out.size() < total) {
        const double hertz = low ? 400 : 5000;
        const auto n = static_cast<std::size_t>(turn(random) * 16000);
        for (std::size_t i = 0; i < n && out.size() < total; ++i)
            out.push_back(0.3f * static_cast<float>(std::sin(2 * M_PI * hertz * static_cast<double>(i) / 16000)));
        const auto gap = static_cast<std::size_t>(pause(random) * 16000);
        for (std::size_t i = 0; i < gap && out.size() < total; ++i) out.push_back(0.0f);
        low = !low;
    }
    return out;
}

void BM_StreamingDiarizerTenMinutes(benchmark::State& state) {
    test_support::TempDir dir;
    mlrt::ModelConfiguration oneThread;
    oneThread.computeUnits = mlrt::ComputeUnits::cpuOnly;
    oneThread.maximumThreads = 1;
    const auto models = ossavin::DiarizerModels::load(
        ossavin::testing::writeScriptedSegmentationModel(dir.path() / "s.mlmodelc", {.workLayers = 20}),
        ossavin::testing::writeScriptedEmbeddingModel(dir.path() / "e.mlmodelc", {.workLayers = 90}), oneThread);
    const std::vector<float> audio = tenMinutesOfTurns();
    double seconds = 0;
    std::size_t speakers = 0, segments = 0;
    for (auto _ : state) {
        ossavin::DiarizerManager manager;
        manager.initialize(models);
        const auto start = std::chrono::steady_clock::now();
        const auto result = manager.performCompleteDiarization(audio);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        speakers = manager.speakerManager.speakerCount();
        segments = result.segments.size();
        benchmark::DoNotOptimize(result.segments.data());
    }
    state.counters["realTimeFactor"] = seconds / static_cast<double>(state.iterations()) / kAudioSeconds;
    state.counters["speakers"] = static_cast<double>(speakers);
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_StreamingDiarizerTenMinutes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
