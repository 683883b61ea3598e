// The Silero detector over one hour of 16 kHz audio on one core, with a
// model of the published layout and size (258 × 256 STFT basis, four
// convolutions, a 128-unit LSTM, about 309 000 weights) with seeded random
// weights: 14 063 chunks of 4096 samples, each a prediction with the state
// of the one before.
//
// Reported: the real-time factor (processing seconds per second of audio),
// how many times faster than real time that is, and chunks per second.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cmath>
#include <random>

#include "ossavin/vad/silero_fixture.h"
#include "ossavin/vad/vad_manager.h"
#include "support/mlrt/model_folder.h"

namespace {

constexpr double kSeconds = 3600.0;

// Speech-like audio: a wandering tone in noise, loud and quiet by turns.
std::vector<float> hourOfAudio() {
    std::vector<float> samples(static_cast<std::size_t>(kSeconds * 16000));
    std::mt19937 generator(5);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double loud = std::fmod(t, 7.0) < 4.0 ? 0.3 : 0.0;
        samples[i] =
            static_cast<float>(loud * std::sin(2 * 3.14159265 * (180 + 40 * std::sin(t)) * t)) + noise(generator);
    }
    return samples;
}

void BM_SileroOneHourOneCore(benchmark::State& state) {
    openblas_set_num_threads(1);
    mlrt::testing::TempDir dir;
    const auto folder =
        ossavin::testing::writeSileroModel(dir.path() / "silero.mlmodelc", ossavin::testing::SileroWeights::random(7));
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = mlrt::ComputeUnits::cpuOnly;
    configuration.maximumThreads = 1;
    const ossavin::VadManager vad({}, mlrt::Model::load(folder, configuration));
    const auto audio = hourOfAudio();
    std::size_t chunks = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const auto results = vad.processAudioSamples(audio);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        chunks = results.size();
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["real_time_factor"] = seconds / kSeconds;
    state.counters["x_realtime"] = kSeconds / seconds;
    state.counters["chunks_per_s"] = static_cast<double>(chunks) / seconds;
}

}  // namespace

BENCHMARK(BM_SileroOneHourOneCore)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
