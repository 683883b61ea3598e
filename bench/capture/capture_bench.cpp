// Costs on the capture thread: converting one tapped buffer to 16 kHz mono,
// and the per-chunk statistics and stream hand-off behind it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "capture/analysis/audio_signal_accumulator.h"
#include "capture/pipeline/audio_tap_pipeline.h"
#include "capture/stream/captured_sample_stream.h"

namespace {

using namespace vantoril::capture;

std::vector<float> tone(std::size_t frames, std::uint32_t channels, double rate) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c)
            out[i * channels + c] = float(0.3 * std::sin(2 * M_PI * 440 * i / rate));
    return out;
}

// One 512-frame tap buffer through the pipeline (mix to mono, resample).
void BM_TapPipelineBuffer(benchmark::State& state) {
    const double rate = double(state.range(0));
    const auto channels = std::uint32_t(state.range(1));
    std::size_t produced = 0;
    auto pipeline = AudioTapPipeline::create(
        platform::AudioFormat{rate, channels, platform::SampleFormat::float32, true},
        [&](std::vector<float> chunk, double) { produced += chunk.size(); }, [](float) {}, [](std::exception_ptr) {});
    const auto buffer = tone(512, channels, rate);
    for (auto _ : state) pipeline->consume(buffer.data(), 512, 0);
    benchmark::DoNotOptimize(produced);
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_TapPipelineBuffer)->Args({48000, 2})->Args({44100, 1})->Args({16000, 1});

// Statistics over one second of 16 kHz audio.
void BM_SignalAccumulatorSecond(benchmark::State& state) {
    const auto samples = tone(16000, 1, 16000);
    for (auto _ : state) {
        AudioSignalAccumulator acc;
        acc.append(samples);
        benchmark::DoNotOptimize(acc.sumSquares);
    }
    state.SetItemsProcessed(state.iterations() * 16000);
}
BENCHMARK(BM_SignalAccumulatorSecond);

// Handing chunks to the captured sample stream and taking them out again.
void BM_CapturedStreamHandOff(benchmark::State& state) {
    auto stream = makeCapturedSampleStream();
    const std::vector<float> chunk(171, 0.1f);
    for (auto _ : state) {
        offerCapturedChunk(stream, chunk);
        benchmark::DoNotOptimize(stream.next());
    }
}
BENCHMARK(BM_CapturedStreamHandOff);

}  // namespace

BENCHMARK_MAIN();
