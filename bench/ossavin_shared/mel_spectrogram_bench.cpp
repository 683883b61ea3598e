// Mel features of 60 s of audio on one thread. The target is at least 2000×
// real time: the "rtfx" counter reports audio seconds per second of work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ossavin/shared/audio_mel_spectrogram.h"

namespace {

// Gives the same 960000 samples in each run: a sine plus noise from a small generator whose
// unsigned arithmetic wraps by design.
std::vector<float> sixtySeconds() {
    std::vector<float> audio(60 * 16000);
    unsigned state = 12345;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 lie in [0, 1), so the noise is in [-0.5, 0.5) and the
        // finished sample stays within ±0.35.
        const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i % 20000)) + 0.1f * noise;
    }
    return audio;
}

void BM_MelFlat60s(benchmark::State& state) {
    const std::vector<float> audio = sixtySeconds();
    // Built once outside the loop, so its construction is not counted.
    ossavin::AudioMelSpectrogram mel;
    for (auto _ : state) {
        auto result = mel.computeFlat(audio, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
    state.counters["rtfx"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MelFlat60s)->Unit(benchmark::kMillisecond);

// Uses the same signal and counter as the flat case, so the two figures differ by the output
// layout alone.
void BM_MelFlatTransposed60s(benchmark::State& state) {
    const std::vector<float> audio = sixtySeconds();
    ossavin::AudioMelSpectrogram mel;
    for (auto _ : state) {
        auto result = mel.computeFlatTransposed(audio, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
    state.counters["rtfx"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MelFlatTransposed60s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
