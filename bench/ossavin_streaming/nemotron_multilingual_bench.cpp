// The multilingual Nemotron streaming recogniser with a cache-aware encoder
// of the real model's size (cache_aware_encoder.h) taking the language
// prompt, for the 2240 and 1120 ms chunks, on one thread and on every core,
// decoded frame by frame (bare decoder and joint) or in speculative blank
// windows (projection and batched joint).
//
// Audio arrives as live capture does, in 80 ms blocks, so a chunk is
// decoded in the call that delivers its last sample and no chunk finds its
// successor buffered. Counters: rtf = processing time / audio time (below 1
// keeps up with live audio), chunkMs = time per chunk, latencyMs and
// latencyMaxMs = time from the call that delivers a chunk's last sample to
// the partial text of that chunk (chunks that add tokens). The Whole cases
// feed the recording in one call, with and without the next chunk encoded
// beside the current chunk's decoding. The encoder's
// "encoded" output is the tests' speech flags and prompt row (what their
// small decode networks read) plus zero times the last block's output, so
// every block runs and the decode networks see words.
//
// Run: ossavin_streaming_bench --benchmark_filter=Multilingual (each
// encoder is a 550 MB model written once into a temporary folder).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "cache_aware_encoder.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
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
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 1280;  // 80 ms: every chunk ends on a block's last sample

// The encoder for chunks of F mel frames behind P cached ones; with
// `projection` it also returns "encoder_proj" [1, T, 640].
std::string encoderProgram(ConformerWeights& w, std::int64_t P, std::int64_t F, bool projection) {
    const std::int64_t T = F / 8;
    const std::string last = bench_support::lastBlockOutput();
    std::string body = bench_support::cacheAwareEncoderBody(w, P, F);
    // Speech flags per encoder frame and the prompt row, as the tests' encoder.
    body += tensor({1, 128, T}) + "avg = reduce_mean(x = fg, axes = " + ints({3}) + ", keep_dims = bool(false));\n" +
            tensor({1, T}) + "score = reduce_max(x = avg, axes = " + ints({1}) + ", keep_dims = bool(false));\n" +
            "tensor<bool, [1, " + std::to_string(T) + "]> loud = greater(x = score, y = fp32(-6.0));\n" +
            tensor({1, T}) + "speech = cast(x = loud, dtype = string(\"fp32\"));\n" + tensor({1, T}) +
            "silent = sub(x = fp32(1.0), y = speech);\n" + tensor({1, T}) +
            "zeroT = mul(x = speech, y = fp32(0.0));\n" +
            "tensor<fp32, [1]> promptF = cast(x = prompt_id, dtype = string(\"fp32\"));\n" + tensor({1, T}) +
            "promptRow = add(x = zeroT, y = promptF);\n" + tensor({1, 3, T}) +
            "flags = stack(values = (speech, silent, promptRow), axis = int32(1));\n" + tensor({1, T, 1}) +
            "e1 = slice_by_size(x = " + last + ", begin = " + ints({0, 0, 0}) + ", size = " + ints({1, T, 1}) + ");\n" +
            tensor({1, 1, T}) + "e1t = transpose(perm = " + ints({0, 2, 1}) + ", x = e1);\n" + tensor({1, 1, T}) +
            "keep = mul(x = e1t, y = fp32(0.0));\n" + tensor({1, 3, T}) + "encoded = add(x = flags, y = keep);\n";
    std::string outputs = "encoded, cache_channel_out, cache_time_out, cache_len_out";
    if (projection) {
        body += tensor({1, T, 3}) + "encT = transpose(perm = " + ints({0, 2, 1}) + ", x = encoded);\n" +
                tensor({1, T, 637}) + "projPad = fill(shape = " + ints({1, T, 637}) + ", value = fp32(0.0));\n" +
                tensor({1, T, 640}) + "encoder_proj = concat(axis = int32(2), values = (encT, projPad));\n";
        outputs += ", encoder_proj";
    }
    return mlrt::testing::program(bench_support::cacheAwareEncoderInputs(P, F) + ", tensor<int32, [1]> prompt_id", body,
                                  outputs);
}

struct Sets {
    test_support::TempDir dir;
    bench_support::CacheAwareEncoderFolders encoders;
    std::vector<float> audio;

    Sets() { audio = ossavin::testing::toneBursts(0.3, {{0.5, 0.5}, {0.7, 0.4}, {0.4, 1.0}, {0.6, 0.8}, {0.3, 4.8}}); }

    fs::path folder(std::int64_t chunkMelFrames, bool speculative) {
        const fs::path f = dir.path() / ("multilingual-" + std::to_string(chunkMelFrames * 10) +
                                         (speculative ? "-speculative" : "-frames"));
        if (fs::exists(f)) return f;
        ossavin::testing::MultilingualFixtureOptions options;
        options.chunkMelFrames = chunkMelFrames;
        options.projection = options.batched = speculative;
        options.batchedK = 8;
        ossavin::testing::writeMultilingualModelSet(f, options);
        const fs::path encoder = f / "encoder.mlmodelc";
        fs::remove_all(encoder);
        ConformerWeights weights(true);
        encoders.write(encoder, encoderProgram(weights, 9, chunkMelFrames, speculative), weights);
        std::ofstream(f / "metadata.json")
            << "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " << chunkMelFrames
            << ", \"pre_encode_cache\": 9, \"vocab_size\": 6, \"encoder_dim\": 3, \"decoder_hidden\": 4, "
               "\"decoder_layers\": 2, \"cache_channel_shape\": [1, 24, 70, 1024], "
               "\"cache_time_shape\": [1, 24, 1024, 8], \"num_prompts\": 3, \"default_prompt_id\": 0, "
               "\"prompt_dictionary\": {\"auto\": 0, \"es\": 1, \"en\": 2}, \"lang_tag_token_ids\": [3, 4]}";
        return f;
    }
};

Sets& sets() {
    static Sets s;
    return s;
}

void chunked(benchmark::State& state, std::int64_t chunkMelFrames) {
    auto& s = sets();
    const bool speculative = state.range(1) != 0;
    mlrt::ModelConfiguration configuration;
    configuration.maximumThreads = static_cast<int>(state.range(0));
    ossavin::StreamingNemotronMultilingualAsrManager manager(configuration, ossavin::NemotronSilenceGateSettings{},
                                                             ossavin::NemotronChunkSwitches{speculative, true});
    manager.loadModels(s.folder(chunkMelFrames, speculative));
    const std::size_t chunkSamples = static_cast<std::size_t>(chunkMelFrames) * 160;
    const double chunks = std::ceil(static_cast<double>(s.audio.size()) / static_cast<double>(chunkSamples));

    Clock::time_point blockStart;
    std::vector<double> latencies;
    manager.setPartialCallback([&](const std::string&) {
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - blockStart).count());
    });
    for (auto _ : state) {
        manager.reset();
        latencies.clear();
        const auto start = Clock::now();
        for (std::size_t i = 0; i < s.audio.size(); i += kBlock) {
            blockStart = Clock::now();
            manager.process(std::span<const float>(s.audio).subspan(i, std::min(kBlock, s.audio.size() - i)));
        }
        benchmark::DoNotOptimize(manager.finish());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["rtf"] = seconds / (static_cast<double>(s.audio.size()) / 16000.0);
        state.counters["chunkMs"] = 1000.0 * seconds / chunks;
        state.counters["gflops"] = kLayers * blockFlops(chunkMelFrames / 8) * chunks / seconds / 1e9;
        double sum = 0, worst = 0;
        for (double l : latencies) {
            sum += l;
            worst = std::max(worst, l);
        }
        state.counters["latencyMs"] = latencies.empty() ? 0.0 : sum / static_cast<double>(latencies.size());
        state.counters["latencyMaxMs"] = worst;
        state.counters["partials"] = static_cast<double>(latencies.size());
    }
    const auto counts = manager.speculativeCounts();
    state.SetLabel(std::string(speculative ? "speculative" : "frame by frame") + ", windows " +
                   std::to_string(counts.windowsTotal) + " (all blank " + std::to_string(counts.windowsAllBlank) + ")");
}

// A whole recording in one call, as a file is fed: every chunk but the last
// finds its successor buffered, so with the prefetch on the next chunk's
// encoder runs beside the current chunk's decoding.
void whole(benchmark::State& state, std::int64_t chunkMelFrames) {
    auto& s = sets();
    const bool prefetch = state.range(1) != 0;
    mlrt::ModelConfiguration configuration;
    configuration.maximumThreads = static_cast<int>(state.range(0));
    ossavin::StreamingNemotronMultilingualAsrManager manager(configuration, ossavin::NemotronSilenceGateSettings{},
                                                             ossavin::NemotronChunkSwitches{false, prefetch});
    manager.loadModels(s.folder(chunkMelFrames, false));
    for (auto _ : state) {
        manager.reset();
        const auto start = Clock::now();
        manager.process(s.audio);
        benchmark::DoNotOptimize(manager.finish());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["rtf"] = seconds / (static_cast<double>(s.audio.size()) / 16000.0);
    }
    state.SetLabel(prefetch ? "next chunk encoded beside the decoding" : "one chunk at a time");
}

void BM_Multilingual_2240ms(benchmark::State& s) { chunked(s, 224); }
void BM_MultilingualWhole_2240ms(benchmark::State& s) { whole(s, 224); }
void BM_MultilingualWhole_1120ms(benchmark::State& s) { whole(s, 112); }
void BM_Multilingual_1120ms(benchmark::State& s) { chunked(s, 112); }

// Arguments: the encoder's thread cap (1, or 0 for one per core), and the
// decode route (0 frame by frame, 1 speculative).
BENCHMARK(BM_Multilingual_2240ms)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_Multilingual_1120ms)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// Arguments: the encoder's thread cap, and the prefetch (0 off, 1 on).
BENCHMARK(BM_MultilingualWhole_2240ms)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_MultilingualWhole_1120ms)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
