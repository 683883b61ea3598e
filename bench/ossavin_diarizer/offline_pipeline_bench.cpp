// Real-time factor and peak memory of the whole-recording diarizer
// (segmentation windows of 10 s every 2 s, FBANK and one weighted embedding
// per window and local speaker, PLDA, clustering and reconstruction) on 10
// minutes of two voices taking turns of 2 to 12 s, with scripted models of
// the streaming benchmark's sizes: the segmentation model carries 20 dense
// 270 × 270 layers over its 589 frames (1.46 M weights), the embedding model
// 90 (6.6 M weights); the FBANK and PLDA models are small.
//
// The argument is the cores: /1 pins every thread of the process to one CPU
// (the segmentation and embedding workers then share it) and lets each
// prediction use one thread; /0 uses every core the process may run on.
// Counters: realTimeFactor = processing seconds / audio seconds (below 1 is
// faster than real time), cores, speakers, segments, and peakRssMiB (the
// process's peak resident memory so far, see diarizer_bench_support.h).
//
// Build with -DVANTORIL_BUILD_BENCHMARKS=ON; run one case per process for
// its own memory figure, e.g.
//   build/bench/ossavin_diarizer/ossavin_diarizer_offline_pipeline_bench --benchmark_filter='BM_OfflineDiarizerTenMinutes/1/'

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "diarizer_bench_support.h"
#include "ossavin/diarizer/offline/offline_diarizer_manager.h"
#include "support/common/temp_dir.h"
#include "support/diarizer_models/scripted_diarizer_models.h"

namespace {

constexpr double kAudioSeconds = 600;

ossavin::OfflineDiarizerModels benchModels(const std::filesystem::path& dir,
                                           const mlrt::ModelConfiguration& configuration) {
    namespace t = ossavin::testing;
    ossavin::OfflineDiarizerModels models;
    models.segmentationModel = mlrt::Model::load(
        t::writeScriptedSegmentationModel(dir / "seg.mlmodelc", {.workLayers = 20, .smoothFrames = 25}), configuration);
    models.fbankModel = mlrt::Model::load(t::writeScriptedFbankModel(dir / "fbank.mlmodelc"), configuration);
    models.embeddingModel =
        mlrt::Model::load(t::writeScriptedWeightedEmbeddingModel(dir / "emb.mlmodelc", 90), configuration);
    models.pldaRhoModel = mlrt::Model::load(t::writeScriptedPldaModel(dir / "plda.mlmodelc"), configuration);
    models.pldaPsi.assign(128, 1.0);
    return models;
}

void BM_OfflineDiarizerTenMinutes(benchmark::State& state) {
    test_support::TempDir dir;
    const vantoril_bench::CoreScope cores(state.range(0) == 1);
    const ossavin::OfflineDiarizerModels models = benchModels(dir.path(), cores.modelConfiguration());
    const std::vector<float> audio = vantoril_bench::turnsOfTwoVoices(kAudioSeconds);
    ossavin::DownloadContext context;
    context.modelsRoot = dir.path() / "models";
    context.offline = true;
    double seconds = 0;
    std::size_t speakers = 0, segments = 0;
    for (auto _ : state) {
        ossavin::OfflineDiarizerManager manager(ossavin::OfflineDiarizerConfig{}, context);
        manager.initialize(models);
        const auto start = std::chrono::steady_clock::now();
        const auto result = manager.process(audio);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        speakers = result.speakerDatabase ? result.speakerDatabase->size() : 0;
        segments = result.segments.size();
        benchmark::DoNotOptimize(result.segments.data());
    }
    vantoril_bench::reportDiarization(state, cores, seconds, kAudioSeconds, speakers, segments);
}
BENCHMARK(BM_OfflineDiarizerTenMinutes)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
