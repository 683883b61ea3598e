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

#include "../mlrt/conformer_writer.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "ossavin/streaming/streaming_fixture.h"
#include "support/common/temp_dir.h"
#include "support/mlrt/model_folder.h"

namespace {

namespace fs = std::filesystem;
using bench_support::ConformerWeights;

constexpr int kLayers = 24;
constexpr int kWidth = bench_support::kConformerWidth;
constexpr int kCacheFrames = 70;
constexpr int kTimeCache = 8;
constexpr double kAudioSeconds = 10.0;

std::string ints(const std::vector<std::int64_t>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
}

std::string tensor(const std::vector<std::int64_t>& dims) {
    std::string s = "tensor<fp32, [";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]> ";
}

// One cache-aware block of layer `l` from `in` to `out` ([1, T, 1024]); it
// defines `<p>nc` [1, 1, 70, 1024] and `<p>nt` [1, 1, 1024, 8], its next caches.
std::string cacheAwareBlock(ConformerWeights& w, int l, std::int64_t T, const std::string& in, const std::string& out) {
    const std::string p = "L" + std::to_string(l);
    const std::int64_t D = kWidth, C = kCacheFrames, K = C + T;
    std::string b = bench_support::conformerFeedForward(w, p + "f1", static_cast<int>(T), in, p + "r1");
    b += tensor({1, 1, C, D}) + p + "cc4 = slice_by_size(x = cache_channel, begin = " + ints({0, l, 0, 0}) +
         ", size = " + ints({1, 1, C, D}) + ");\n" + tensor({1, C, D}) + p + "cc = reshape(x = " + p +
         "cc4, shape = " + ints({1, C, D}) + ");\n" + tensor({1, 1, D, kTimeCache}) + p +
         "ct4 = slice_by_size(x = cache_time, begin = " + ints({0, l, 0, 0}) +
         ", size = " + ints({1, 1, D, kTimeCache}) + ");\n" + tensor({1, D, kTimeCache}) + p + "tc = reshape(x = " + p +
         "ct4, shape = " + ints({1, D, kTimeCache}) + ");\n";
    // Attention: queries over the chunk, keys and values over cache + chunk.
    b += w.add(p + "wq", D, D) + w.add(p + "wk", D, D) + w.add(p + "wv", D, D) + w.add(p + "wo", D, D);
    b += tensor({1, T, D}) + p + "an = layer_norm(axes = " + ints({-1}) + ", x = " + p + "r1);\n" + tensor({1, K, D}) +
         p + "kv = concat(axis = int32(1), values = (" + p + "cc, " + p + "an));\n" + tensor({1, C, D}) + p +
         "ncs = slice_by_size(x = " + p + "kv, begin = " + ints({0, T, 0}) + ", size = " + ints({1, C, D}) + ");\n" +
         tensor({1, 1, C, D}) + p + "nc = reshape(x = " + p + "ncs, shape = " + ints({1, 1, C, D}) + ");\n" +
         tensor({1, T, D}) + p + "q = linear(weight = " + p + "wq, x = " + p + "an);\n" + tensor({1, K, D}) + p +
         "k = linear(weight = " + p + "wk, x = " + p + "kv);\n" + tensor({1, K, D}) + p + "v = linear(weight = " + p +
         "wv, x = " + p + "kv);\n" + tensor({1, T, 8, 128}) + p + "q4 = reshape(x = " + p +
         "q, shape = " + ints({1, T, 8, 128}) + ");\n" + tensor({1, K, 8, 128}) + p + "k4 = reshape(x = " + p +
         "k, shape = " + ints({1, K, 8, 128}) + ");\n" + tensor({1, K, 8, 128}) + p + "v4 = reshape(x = " + p +
         "v, shape = " + ints({1, K, 8, 128}) + ");\n" + tensor({1, 8, T, 128}) + p +
         "qh = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = " + p + "q4);\n" + tensor({1, 8, K, 128}) + p +
         "kh = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = " + p + "k4);\n" + tensor({1, 8, K, 128}) + p +
         "vh = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = " + p + "v4);\n" + tensor({1, 8, T, 128}) + p +
         "att = scaled_dot_product_attention(key = " + p + "kh, query = " + p + "qh, value = " + p + "vh);\n" +
         tensor({1, T, 8, 128}) + p + "ab = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = " + p + "att);\n" +
         tensor({1, T, D}) + p + "am = reshape(x = " + p + "ab, shape = " + ints({1, T, D}) + ");\n" +
         tensor({1, T, D}) + p + "ao = linear(weight = " + p + "wo, x = " + p + "am);\n" + tensor({1, T, D}) + p +
         "r2 = add(x = " + p + "r1, y = " + p + "ao);\n";
    // Convolution module over the cached frames and the chunk.
    b += w.add(p + "pw1", 2 * D, D) + w.add(p + "pw2", D, D) + w.add(p + "dw", D, kTimeCache + 1) +
         w.vector(p + "bm", D, 0.0f) + w.vector(p + "bv", D, 1.0f);
    b += tensor({1, T, D}) + p + "cn = layer_norm(axes = " + ints({-1}) + ", x = " + p + "r2);\n" +
         tensor({1, T, 2 * D}) + p + "c1 = linear(weight = " + p + "pw1, x = " + p + "cn);\n" + tensor({1, T, D}) + p +
         "ga, " + tensor({1, T, D}) + p + "gb = split(axis = int32(-1), num_splits = int32(2), x = " + p + "c1);\n" +
         tensor({1, T, D}) + p + "gs = sigmoid(x = " + p + "gb);\n" + tensor({1, T, D}) + p + "glu = mul(x = " + p +
         "ga, y = " + p + "gs);\n" + tensor({1, D, T}) + p + "gt = transpose(perm = " + ints({0, 2, 1}) + ", x = " + p +
         "glu);\n" + tensor({1, D, kTimeCache + T}) + p + "tw = concat(axis = int32(2), values = (" + p + "tc, " + p +
         "gt));\n" + tensor({1, D, kTimeCache}) + p + "nts = slice_by_size(x = " + p +
         "tw, begin = " + ints({0, 0, T}) + ", size = " + ints({1, D, kTimeCache}) + ");\n" +
         tensor({1, 1, D, kTimeCache}) + p + "nt = reshape(x = " + p + "nts, shape = " + ints({1, 1, D, kTimeCache}) +
         ");\n" + tensor({D, 1, kTimeCache + 1}) + p + "dw3 = reshape(x = " + p +
         "dw, shape = " + ints({D, 1, kTimeCache + 1}) + ");\n" + tensor({1, D, T}) + p +
         "dc = conv(groups = int32(1024), pad_type = string(\"valid\"), weight = " + p + "dw3, x = " + p + "tw);\n" +
         tensor({1, D, T}) + p + "bn = batch_norm(mean = " + p + "bm, variance = " + p + "bv, x = " + p + "dc);\n" +
         tensor({1, D, T}) + p + "sw = silu(x = " + p + "bn);\n" + tensor({1, T, D}) + p +
         "cb = transpose(perm = " + ints({0, 2, 1}) + ", x = " + p + "sw);\n" + tensor({1, T, D}) + p +
         "c2 = linear(weight = " + p + "pw2, x = " + p + "cb);\n" + tensor({1, T, D}) + p + "r3 = add(x = " + p +
         "r2, y = " + p + "c2);\n";
    b += bench_support::conformerFeedForward(w, p + "f2", static_cast<int>(T), p + "r3", out);
    return b;
}

// The encoder for chunks of F mel frames behind P cached ones: 8 mel frames
// of 128 bins make one 1024-wide frame; "encoded" is the last block's first
// two channels (what the tests' small joint network reads).
std::string encoderProgram(ConformerWeights& w, std::int64_t P, std::int64_t F) {
    const std::int64_t T = F / 8, N = P + F, D = kWidth;
    std::string body = tensor({1, 128, F}) + "fm = slice_by_size(x = mel, begin = " + ints({0, 0, P}) +
                       ", size = " + ints({1, 128, F}) + ");\n" + tensor({1, 128, T, 8}) +
                       "fg = reshape(x = fm, shape = " + ints({1, 128, T, 8}) + ");\n" + tensor({1, T, 128, 8}) +
                       "ft = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = fg);\n" + tensor({1, T, D}) +
                       "L0in = reshape(x = ft, shape = " + ints({1, T, D}) + ");\n";
    std::string channels, times;
    for (int l = 0; l < kLayers; ++l) {
        body += cacheAwareBlock(w, l, T, "L" + std::to_string(l) + "in", "L" + std::to_string(l + 1) + "in");
        channels += (l ? ", L" : "L") + std::to_string(l) + "nc";
        times += (l ? ", L" : "L") + std::to_string(l) + "nt";
    }
    const std::string last = "L" + std::to_string(kLayers) + "in";
    body += tensor({1, kLayers, kCacheFrames, D}) + "cache_channel_out = concat(axis = int32(1), values = (" +
            channels + "));\n" + tensor({1, kLayers, D, kTimeCache}) +
            "cache_time_out = concat(axis = int32(1), values = (" + times + "));\n" +
            "tensor<int32, [1]> cache_len_out = add(x = cache_len, y = int32(" + std::to_string(T) + "));\n" +
            tensor({1, T, 2}) + "e2 = slice_by_size(x = " + last + ", begin = " + ints({0, 0, 0}) +
            ", size = " + ints({1, T, 2}) + ");\n" + tensor({1, 2, T}) +
            "encoded = transpose(perm = " + ints({0, 2, 1}) + ", x = e2);\n";
    return mlrt::testing::program(tensor({1, 128, N}) + "mel, tensor<int32, [1]> mel_length, " +
                                      tensor({1, kLayers, kCacheFrames, D}) + "cache_channel, " +
                                      tensor({1, kLayers, D, kTimeCache}) + "cache_time, tensor<int32, [1]> cache_len",
                                  body, "encoded, cache_channel_out, cache_time_out, cache_len_out");
}

double blockFlops(std::int64_t T) {
    const double t = static_cast<double>(T), D = kWidth, K = t + kCacheFrames;
    return 2 * (2 * t * D * 4 * D * 2)              // feed-forward modules
           + 2 * t * D * D * 2 + 2 * 2 * K * D * D  // q, out; k, v over cache + chunk
           + 2 * 2 * t * K * D                      // scores and weighted values
           + 2 * t * D * 2 * D + 2 * t * D * D;     // pointwise convolutions
}

struct Sets {
    test_support::TempDir dir;
    fs::path firstWeights;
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
        const std::string text = encoderProgram(weights, 9, chunkMelFrames);
        // The blocks' weights do not depend on the chunk: one file, hard links.
        if (firstWeights.empty()) {
            mlrt::testing::writeModelFolder(encoder, text, &weights.writer());
            firstWeights = encoder / "weights" / "weight.bin";
        } else {
            mlrt::testing::writeModelFolder(encoder, text);
            fs::create_directories(encoder / "weights");
            fs::create_hard_link(firstWeights, encoder / "weights" / "weight.bin");
        }
        std::ofstream(encoder / "coremldata.bin") << "compiled";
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
