// Real-time factor of the windowed encoder-decoder recognisers (Canary and
// Cohere) on 60 s of spoken audio with the tests' tiny model sets. The tiny
// models do almost no arithmetic, so this measures what the recognisers add
// around the models: windowing, the front end (Cohere's mel spectrogram runs
// here, Canary's is a model), the decoder loop with its full-sequence
// (Canary) or cache (Cohere) inputs, and merging.
//
// Counter: rtf = processing time / audio time.
//
// Run: ossavin_encoder_decoder_bench --benchmark_repetitions=1 (each iteration decodes the whole minute)

#include <benchmark/benchmark.h>

#include <chrono>

#include "ossavin/asr/canary/canary_config.h"
#include "ossavin/asr/canary/canary_manager.h"
#include "ossavin/asr/cohere/cohere_pipeline.h"
#include "ossavin/canary/canary_fixture.h"
#include "ossavin/cohere/cohere_fixture.h"
#include "support/common/temp_dir.h"

namespace {

constexpr double kAudioSeconds = 60.0;

const std::vector<float>& speech() {
    static const std::vector<float> audio = [] {
        auto spoken = ossavin::testing::spokenAudio(
            "The committee will meet again on Thursday to review the budget and the new schedule", kAudioSeconds);
        spoken.resize(static_cast<std::size_t>(kAudioSeconds * 16000));
        return spoken;
    }();
    return audio;
}

void reportRtf(benchmark::State& state, double seconds) {
    state.counters["rtf"] = benchmark::Counter(seconds / kAudioSeconds / static_cast<double>(state.iterations()));
}

void BM_Canary(benchmark::State& state) {
    test_support::TempDir dir;
    ossavin::testing::writeCanaryModelSet(dir.path());
    const ossavin::CanaryManager manager(
        ossavin::CanaryModels::load(dir.path(), ossavin::CanaryPrecision::int4),
        {ossavin::CanaryConfig::promptEnTranscribePnc.begin(), ossavin::CanaryConfig::promptEnTranscribePnc.end()});
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(manager.transcribe(std::span<const float>(speech())));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    reportRtf(state, total);
}

void BM_Cohere(benchmark::State& state) {
    test_support::TempDir dir;
    ossavin::testing::writeCohereModelSet(dir.path());
    const auto models = ossavin::CoherePipeline::loadModels(dir.path() / "q8", dir.path() / "q8", dir.path(),
                                                            ossavin::CohereDecoderVariant::v2);
    const ossavin::CoherePipeline pipeline(
        ossavin::CohereMelSpectrogram(ossavin::CohereMelSpectrogram::Config::standard()));
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            pipeline.transcribeLong(speech(), models, ossavin::CohereAsrConfig::Language::english, {108, 1.0f, 0}));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    reportRtf(state, total);
}

BENCHMARK(BM_Canary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cohere)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
