// Real-time factor of the streaming diarizer (chunks of 10 s, segmentation,
// one embedding per local speaker, speaker assignment) on 10 minutes of two
// voices taking turns of 2 to 12 s, with scripted models of the real models'
// sizes: the segmentation model carries 20 dense 270 × 270 layers over its
// 589 frames (1.46 M weights, as the 1.47 M of the real one), the embedding
// model 90 (6.6 M weights, as the real ResNet).
//
// The argument is the cores: /1 pins every thread of the process to one CPU
// and lets each prediction use one thread; /0 uses every core the process
// may run on. Counters: realTimeFactor = processing seconds / audio seconds
// (below 1 is faster than real time), cores, and peakRssMiB (the process's
// peak resident memory so far, see diarizer_bench_support.h).
//
// Build with -DVANTORIL_BUILD_BENCHMARKS=ON; run one case per process for
// its own memory figure, e.g.
//   build/bench/ossavin_diarizer/ossavin_diarizer_streaming_pipeline_bench --benchmark_filter='BM_StreamingDiarizerTenMinutes/1/'
// (about half a minute on one core).

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "diarizer_bench_support.h"
#include "ossavin/diarizer/streaming/diarizer_manager.h"
#include "support/common/temp_dir.h"
#include "support/diarizer_models/scripted_diarizer_models.h"

namespace {

constexpr double kAudioSeconds = 600;

void BM_StreamingDiarizerTenMinutes(benchmark::State& state) {
    test_support::TempDir dir;
    const vantoril_bench::CoreScope cores(state.range(0) == 1);
    const auto models = ossavin::DiarizerModels::load(
        ossavin::testing::writeScriptedSegmentationModel(dir.path() / "s.mlmodelc", {.workLayers = 20}),
        ossavin::testing::writeScriptedEmbeddingModel(dir.path() / "e.mlmodelc", {.workLayers = 90}),
        cores.modelConfiguration());
    const std::vector<float> audio = vantoril_bench::turnsOfTwoVoices(kAudioSeconds);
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
    vantoril_bench::reportDiarization(state, cores, seconds, kAudioSeconds, speakers, segments);
}
BENCHMARK(BM_StreamingDiarizerTenMinutes)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
