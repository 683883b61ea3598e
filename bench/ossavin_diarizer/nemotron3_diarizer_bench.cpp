// The Nemotron 3 streaming diarizer with a scripted model that does the
// real network's work: the "fast" preset's geometry (chunks of 9 encoder
// frames with 4 of right context, a 40-frame FIFO and a 264-frame speaker
// cache, 512-wide embeddings, 128 mel bands, 8 speakers) and the published
// network (convolutional sub-sampling pre-encoder over the chunk's 104 mel
// frames, 17 conformer layers of 512 and 18 transformer layers of 192 over
// the 317 cache, FIFO and chunk rows; fp16 weights, see
// diarizer_network_writer.h). The diarization itself stays the scripted one
// (nemotron3_model_writer.h).
//
// BM_Nemotron3RealTimeFactor/<cores>/<seconds>: two-voice audio streamed in
// 0.1 s pieces (append, then run every ready chunk), then the stream
// finished; cores 1 pins every thread of the process to one CPU, 0 uses
// every core (the model's predictions use one thread per core either way).
// Counters: rtf = seconds of compute per second of audio (below 1 is faster
// than real time), frames (10 ms frames diarized), cores, peakRssMiB (the
// process's peak resident memory so far, see diarizer_bench_support.h).
//
// Build with -DVANTORIL_BUILD_BENCHMARKS=ON; run one case per process for
// its own memory figure, e.g.
//   build/bench/ossavin_diarizer/ossavin_diarizer_nemotron3_bench --benchmark_filter='BM_Nemotron3RealTimeFactor/1/60/'

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "../../tests/ossavin/diarizer/nemotron3/nemotron3_model_writer.h"
#include "diarizer_bench_support.h"
#include "diarizer_network_writer.h"
#include "ossavin/diarizer/nemotron3/nemotron3_diarizer.h"
#include "support/common/temp_dir.h"

namespace {

struct BenchModel {
    test_support::TempDir dir;
    ossavin::Nemotron3Config config = ossavin::Nemotron3Config::fast();
    BenchModel() {
        ossavin::testing::writeNemotron3Model(
            dir.path(), config, true, 0, {},
            [](mlrt::testing::WeightBlobWriter& blob, const ossavin::testing::EncoderWorkInputs& in,
               const std::string& output) { return vantoril_bench::diarizerNetwork(blob, in, output); });
    }
};

const BenchModel& benchModel() {
    static const BenchModel instance;
    return instance;
}

void BM_Nemotron3RealTimeFactor(benchmark::State& state) {
    const double audioSeconds = static_cast<double>(state.range(1));
    const std::vector<float> audio = vantoril_bench::turnsOfTwoVoices(audioSeconds);
    const vantoril_bench::CoreScope cores(state.range(0) == 1);
    const BenchModel& model = benchModel();
    for (auto _ : state) {
        ossavin::Nemotron3Diarizer diarizer(
            model.config, ossavin::Nemotron3Models::load(model.config, model.dir.path(), mlrt::ComputeUnits::cpuOnly));
        std::int64_t frames = 0;
        const auto count = [&](const ossavin::Nemotron3ChunkResult& result) { frames += result.frameCount; };
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < audio.size(); at += 1600) {
            diarizer.appendAudio(
                std::span<const float>(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
            diarizer.processBufferedAudio(count);
        }
        diarizer.finishStream(count);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["rtf"] = seconds / audioSeconds;
        state.counters["frames"] = static_cast<double>(frames);
    }
    vantoril_bench::reportResources(state, cores);
}
BENCHMARK(BM_Nemotron3RealTimeFactor)->ArgsProduct({{1, 0}, {60, 600}})->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
