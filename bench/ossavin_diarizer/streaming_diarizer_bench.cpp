// The diarizer timeline's segmenter over one hour of 0.08 s frames (four
// slots, chunks of 6 finalized and 7 tentative frames, as the Sortformer
// diarizers hand them over), and one LS-EEND chunk of a model of realistic
// size: 8 kHz audio, 23 mel bands, chunks of 10 frames of 0.1 s, 256 units,
// 4 heads, 4 encoder and 2 decoder layers, with dense layers over the chunk's
// 105 mel frames standing in for the network's work.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "../../tests/ossavin/diarizer/ls_eend/ls_eend_model_writer.h"
#include "ossavin/diarizer/diarizer_timeline.h"
#include "ossavin/diarizer/ls_eend/ls_eend_diarizer.h"
#include "support/common/temp_dir.h"

namespace {

// Probabilities of four speakers taking turns of 2 to 12 s, with noise.
std::vector<float> hourOfProbabilities(std::int64_t frames) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> turnFrames(25, 150);
    std::uniform_int_distribution<int> speaker(0, 3);
    std::uniform_real_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> out(static_cast<std::size_t>(frames * 4));
    for (std::int64_t f = 0; f < frames;) {
        const int who = speaker(random);
        const std::int64_t end = std::min(frames, f + turnFrames(random));
        for (; f < end; ++f)
            for (int s = 0; s < 4; ++s) out[f * 4 + s] = s == who ? 1.0f - noise(random) : noise(random);
    }
    return out;
}

void BM_TimelineSegmenterOneHour(benchmark::State& state) {
    const std::int64_t frames = 3600 / 0.08;
    const std::vector<float> all = hourOfProbabilities(frames);
    auto config = ossavin::DiarizerTimelineConfig::sortformerDefault();
    config.onsetPadFrames = 1;
    config.offsetPadFrames = 2;
    config.minFramesOn = 3;
    config.minFramesOff = 4;
    config.storeSegments = state.range(0) != 0;
    const std::size_t finalized = 6 * 4, tentative = 7 * 4;
    for (auto _ : state) {
        ossavin::DiarizerTimeline timeline(config);
        for (std::size_t at = 0; at + finalized <= all.size(); at += finalized) {
            const std::size_t tail = std::min(tentative, all.size() - at - finalized);
            benchmark::DoNotOptimize(timeline.addPredictions(
                std::vector<float>(all.begin() + at, all.begin() + at + finalized),
                std::vector<float>(all.begin() + at + finalized, all.begin() + at + finalized + tail)));
        }
        timeline.finalize();
        benchmark::DoNotOptimize(timeline.numFinalizedFrames());
    }
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_TimelineSegmenterOneHour)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

ossavin::LSEENDMetadata realisticMetadata() {
    ossavin::LSEENDMetadata m;
    m.chunkSize = 10;
    m.frameDurationSeconds = 0.1f;
    m.maxSpeakers = 4;
    m.sampleRate = 8000;
    m.maxNspks = 6;
    m.hopLength = 80;
    m.winLength = 200;
    m.nMels = 23;
    m.contextSize = 7;
    m.subsampling = 10;
    m.convDelay = 9;
    m.nUnits = 256;
    m.nHeads = 4;
    m.encNLayers = 4;
    m.decNLayers = 2;
    m.convKernelSize = 15;
    return m;
}

struct RealisticModel {
    test_support::TempDir dir;
    std::shared_ptr<ossavin::LSEENDModel> model;
    RealisticModel() {
        model = ossavin::LSEENDModel::open(
            ossavin::testing::writeLSEENDModel(dir.path() / "bench.mlmodelc", realisticMetadata(), 8));
    }
};

RealisticModel& realisticModel() {
    static RealisticModel instance;
    return instance;
}

// One model call on a filled input: the network's share of a chunk.
void BM_LSEENDPredictPerChunk(benchmark::State& state) {
    const auto& model = realisticModel().model;
    ossavin::LSEENDInput input(model->metadata());
    for (auto _ : state) benchmark::DoNotOptimize(model->predict(input));
    state.counters["audio_s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LSEENDPredictPerChunk)->Unit(benchmark::kMillisecond);

// A whole chunk through the diarizer: one second of audio queued, its mel
// frames, the model call and the timeline update.
void BM_LSEENDDiarizerPerChunk(benchmark::State& state) {
    ossavin::LSEENDDiarizer diarizer(realisticModel().model);
    std::vector<float> second(8000);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    diarizer.addAudio(second);
    diarizer.process();
    for (auto _ : state) benchmark::DoNotOptimize(diarizer.process(second));
    state.counters["audio_s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LSEENDDiarizerPerChunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
