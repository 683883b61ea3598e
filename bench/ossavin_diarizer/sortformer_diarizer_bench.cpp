// The streaming Sortformer diarizer on one core with a scripted model of
// about the real encoder's size: the default geometry (chunks of 6 frames
// with 1 + 7 frames of context, a 40-frame FIFO and a 188-frame speaker
// cache), and 384 dense 512-wide layers over every cache, FIFO and chunk
// row (about 100 million weights, the size of the real encoder stack).
//
// Reports the time per chunk (0.48 s of audio) in steady state, with the
// cache full, and the real-time factor of ten minutes of two-speaker audio
// (seconds of compute per second of audio; below 1 is faster than real time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "../../tests/ossavin/diarizer/sortformer/sortformer_model_writer.h"
#include "ossavin/diarizer/sortformer/sortformer_diarizer.h"
#include "support/common/temp_dir.h"

namespace {

constexpr int kEncoderLayers = 384;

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
        options.hiddenLayers = kEncoderLayers;
        folder = ossavin::testing::writeSortformerModel(dir.path() / "bench.mlmodelc", config, options);
    }
    std::unique_ptr<ossavin::SortformerDiarizer> diarizer() const {
        mlrt::ModelConfiguration configuration;
        configuration.computeUnits = mlrt::ComputeUnits::cpuOnly;
        configuration.maximumThreads = 1;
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
    auto diarizer = benchModel().diarizer();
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

// Ten minutes streamed in 0.1 s pieces, then finalized.
void BM_SortformerTenMinutes(benchmark::State& state) {
    const auto audio = conversation(600);
    for (auto _ : state) {
        auto diarizer = benchModel().diarizer();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < audio.size(); at += 1600)
            diarizer->process(
                std::span<const float>(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
        diarizer->finalizeSession();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["rtf"] = seconds / 600.0;
        state.counters["frames"] = static_cast<double>(diarizer->numFramesProcessed());
    }
}
BENCHMARK(BM_SortformerTenMinutes)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
