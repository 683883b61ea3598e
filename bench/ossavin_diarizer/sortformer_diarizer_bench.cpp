// The streaming Sortformer diarizer with a scripted model that does the
// real network's work: the default geometry (chunks of 6 frames with 1 + 7
// frames of context, a 40-frame FIFO and a 188-frame speaker cache) and the
// published network (convolutional sub-sampling pre-encoder over the
// chunk's 112 mel frames, 17 conformer layers of 512 and 18 transformer
// layers of 192 over the 242 cache, FIFO and chunk rows; fp16 weights, see
// diarizer_network_writer.h). The diarization itself stays the scripted
// one (sortformer_model_writer.h).
//
// BM_SortformerPerChunk: the time per chunk (0.48 s of audio) on one core in
// steady state, with the cache full.
// BM_SortformerRealTimeFactor/<cores>/<seconds>: two-speaker audio streamed
// in 0.1 s pieces and finalized; cores 1 pins every thread of the process to
// one CPU with one thread per prediction, 0 uses every core. Counters:
// rtf = seconds of compute per second of audio (below 1 is faster than real
// time), cores, peakRssMiB (the process's peak resident memory so far, see
// diarizer_bench_support.h). The 600 s cases take about ten minutes on one
// core; the 60 s ones take about a minute and, the speaker cache filling
// during the first 20 s, come out a little below the steady state.
//
// Build with -DVANTORIL_BUILD_BENCHMARKS=ON; run one case per process for
// its own memory figure, e.g.
//   build/bench/ossavin_diarizer/ossavin_diarizer_sortformer_bench --benchmark_filter='BM_SortformerRealTimeFactor/1/60/'

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "../../tests/ossavin/diarizer/sortformer/sortformer_model_writer.h"
#include "diarizer_bench_support.h"
#include "diarizer_network_writer.h"
#include "ossavin/diarizer/sortformer/sortformer_diarizer.h"
#include "support/common/temp_dir.h"

namespace {

// Alternating low and high tones of 3 s with 1 s pauses.
std::vector<float> conversation(double seconds) {
    const int rate = 16000;
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const int turn = static_cast<int>(t / 4.0);
        if (std::fmod(t, 4.0) >= 3.0) continue;
        const double hz = turn % 2 ? 2500.0 : 300.0;
        out[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * hz * t));
    }
    return out;
}

struct BenchModel {
    test_support::TempDir dir;
    ossavin::SortformerConfig config = ossavin::SortformerSettings::defaults();
    std::filesystem::path folder;
    BenchModel() {
        ossavin::testing::SortformerModelOptions options;
        options.encoderWork = [](mlrt::testing::WeightBlobWriter& blob, const ossavin::testing::EncoderWorkInputs& in,
                                 const std::string& output) {
            return vantoril_bench::diarizerNetwork(blob, in, output);
        };
        folder = ossavin::testing::writeSortformerModel(dir.path() / "bench.mlmodelc", config, options);
    }
    std::unique_ptr<ossavin::SortformerDiarizer> diarizer(const mlrt::ModelConfiguration& configuration) const {
        auto result = std::make_unique<ossavin::SortformerDiarizer>(config);
        result->initialize(ossavin::SortformerModels(config, mlrt::Model::load(folder, configuration), 0));
        return result;
    }
};

const BenchModel& benchModel() {
    static const BenchModel instance;
    return instance;
}

// One chunk's worth of audio per iteration, after 20 s have filled the cache.
void BM_SortformerPerChunk(benchmark::State& state) {
    const vantoril_bench::CoreScope cores(true);
    auto diarizer = benchModel().diarizer(cores.modelConfiguration());
    diarizer->process(conversation(20));
    const auto audio = conversation(120);
    std::size_t at = 16000 * 20;
    const std::size_t chunk = 7680;  // 0.48 s
    for (auto _ : state) {
        if (at + chunk > audio.size()) at = 0;
        benchmark::DoNotOptimize(diarizer->process(std::span<const float>(audio).subspan(at, chunk)));
        at += chunk;
    }
    state.counters["audio_s"] = benchmark::Counter(0.48, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SortformerPerChunk)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// Audio streamed in 0.1 s pieces, then finalized.
void BM_SortformerRealTimeFactor(benchmark::State& state) {
    const double audioSeconds = static_cast<double>(state.range(1));
    const auto audio = conversation(audioSeconds);
    const vantoril_bench::CoreScope cores(state.range(0) == 1);
    for (auto _ : state) {
        auto diarizer = benchModel().diarizer(cores.modelConfiguration());
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < audio.size(); at += 1600)
            diarizer->process(
                std::span<const float>(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
        diarizer->finalizeSession();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["rtf"] = seconds / audioSeconds;
        state.counters["frames"] = static_cast<double>(diarizer->numFramesProcessed());
    }
    vantoril_bench::reportResources(state, cores);
}
BENCHMARK(BM_SortformerRealTimeFactor)->ArgsProduct({{1, 0}, {60, 600}})->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
