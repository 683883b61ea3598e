// Real-time factor of the English Nemotron streaming recogniser with a
// cache-aware encoder of the real model's size: 24 FastConformer blocks at
// width 1024 (int8 weights, the model runtime benchmark's blocks) whose
// attention reads 70 cached frames before each chunk and whose depthwise
// convolution (kernel 9) reads 8 cached frames, for the 2240, 1120 and
// 560 ms chunks, on one thread and on every core.
//
// Unlike the cache-free Unified encoder, each chunk is encoded once: the
// left context comes from the caches, so the cost per second of audio stays
// near one chunk's frames plus the attention over the 70 cached frames.
//
// Counters: rtf = processing time / audio time (below 1 keeps up with live
// audio), chunkMs = time per chunk, gflops = matrix-product rate. The
// decoding networks are the tests' small ones.
//
// Run: ossavin_streaming_bench --benchmark_min_time=1x (each encoder is a
// 550 MB model written once into a temporary folder).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "cache_aware_encoder.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "ossavin/streaming/streaming_fixture.h"
#include "support/common/temp_dir.h"
#include "support/mlrt/model_folder.h"

namespace {

namespace fs = std::filesystem;
using bench_support::blockFlops;
using bench_support::ConformerWeights;
using bench_support::ints;
using bench_support::kLayers;
using bench_support::tensor;

constexpr double kAudioSeconds = 10.0;

// The encoder for chunks of F mel frames behind P cached ones; "encoded" is
// the last block's first two channels (what the tests' small joint network
// reads).
std::string encoderProgram(ConformerWeights& w, std::int64_t P, std::int64_t F) {
    const std::int64_t T = F / 8;
    const std::string body = bench_support::cacheAwareEncoderBody(w, P, F) + tensor({1, T, 2}) +
                             "e2 = slice_by_size(x = " + bench_support::lastBlockOutput() +
                             ", begin = " + ints({0, 0, 0}) + ", size = " + ints({1, T, 2}) + ");\n" +
                             tensor({1, 2, T}) + "encoded = transpose(perm = " + ints({0, 2, 1}) + ", x = e2);\n";
    return mlrt::testing::program(bench_support::cacheAwareEncoderInputs(P, F), body,
                                  "encoded, cache_channel_out, cache_time_out, cache_len_out");
}

struct Sets {
    test_support::TempDir dir;
    bench_support::CacheAwareEncoderFolders encoders;
    std::vector<float> audio;

    Sets() { audio = ossavin::testing::toneBursts(0.3, {{0.5, 0.5}, {0.7, 0.4}, {0.4, 7.2}}); }

    fs::path folder(std::int64_t chunkMelFrames) {
        const fs::path f = dir.path() / ("nemotron-" + std::to_string(chunkMelFrames * 10));
        if (fs::exists(f)) return f;
        ossavin::testing::NemotronFixtureOptions options;
        options.chunkMelFrames = chunkMelFrames;
        ossavin::testing::writeNemotronModelSet(f, options);
        fs::remove_all(f / "encoder");
        const fs::path encoder = f / "encoder" / "encoder_int8.mlmodelc";
        ConformerWeights weights(true);
        encoders.write(encoder, encoderProgram(weights, 9, chunkMelFrames), weights);
        std::ofstream(f / "metadata.json")
            << "{\"mel_features\": 128, \"chunk_mel_frames\": " << chunkMelFrames
            << ", \"chunk_ms\": " << chunkMelFrames * 10
            << ", \"pre_encode_cache\": 9, \"total_mel_frames\": " << chunkMelFrames + 9
            << ", \"blank_idx\": 4, \"vocab_size\": 4, \"decoder_hidden\": 4, \"decoder_layers\": 2, "
               "\"cache_channel_shape\": [1, 24, 70, 1024], \"cache_time_shape\": [1, 24, 1024, 8]}";
        return f;
    }
};

Sets& sets() {
    static Sets s;
    return s;
}

void chunked(benchmark::State& state, std::int64_t chunkMelFrames) {
    auto& s = sets();
    mlrt::ModelConfiguration configuration;
    configuration.maximumThreads = static_cast<int>(state.range(0));
    ossavin::StreamingNemotronAsrManager manager(configuration);
    manager.loadModels(s.folder(chunkMelFrames));
    const double chunks = std::ceil(static_cast<double>(s.audio.size()) / static_cast<double>(chunkMelFrames * 160));
    for (auto _ : state) {
        manager.reset();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < s.audio.size(); i += 4000) {
            manager.appendSamples(
                std::span<const float>(s.audio).subspan(i, std::min<std::size_t>(4000, s.audio.size() - i)));
            manager.processBufferedAudio();
        }
        benchmark::DoNotOptimize(manager.finish());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        const double audioSeconds = static_cast<double>(s.audio.size()) / 16000.0;
        state.counters["rtf"] = seconds / audioSeconds;
        state.counters["chunkMs"] = 1000.0 * seconds / chunks;
        state.counters["gflops"] = kLayers * blockFlops(chunkMelFrames / 8) * chunks / seconds / 1e9;
    }
    state.SetLabel(manager.displayName());
}

void BM_Nemotron_2240ms(benchmark::State& s) { chunked(s, 224); }
void BM_Nemotron_1120ms(benchmark::State& s) { chunked(s, 112); }
void BM_Nemotron_560ms(benchmark::State& s) { chunked(s, 56); }

// Argument: the encoder's thread cap (1, or 0 for one per core).
BENCHMARK(BM_Nemotron_2240ms)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Nemotron_1120ms)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Nemotron_560ms)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
