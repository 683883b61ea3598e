// Greedy TDT decoding of one 15 s window (188 encoder frames) on the model
// runtime, with a real-sized prediction network (token embedding and two
// 640-wide LSTM layers) and joint network (1024 + 640 -> 640 -> 8193 tokens
// + 5 durations, top-64), both with seeded random weights.
//
// Reported: decoder steps (joint calls) per second, and the share of the
// window's time spent outside model calls (copies, bookkeeping, providers),
// from the decode's processor time less that of the same model calls
// replayed alone in the same order.
// The joint's duration head always answers one frame, so a window makes
// exactly 188 joint calls and one prediction call per token plus priming.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "ossavin/asr/parakeet/tdt_decoder_v3.h"
#include "support/mlrt/model_folder.h"

namespace {

using namespace ossavin;
using mlrt::testing::WeightBlobWriter;

// Writes two models as program text plus weight files, loads them once, and shares them between
// three benchmarks. The window benchmark decodes fixed random encoder frames, then uses the token
// timestamps of that decode to repeat the same sequence of model calls without the decoder around
// them; the difference between the two times is the decoder's own cost. The other two time one
// call of each network, and main limits the BLAS threads before any of them runs.
constexpr int kVocab = 8193;  // 8192 tokens + blank
// The blank is the last token class, kVocab - 1, so in the joint's output row the duration classes
// start right after it.
constexpr int kBlank = 8192;
constexpr int kHidden = 640;
constexpr int kEncoder = 1024;
constexpr int kFrames = 188;

// Stores the values in the weight file and returns the program line that declares them as a named
// constant. The text refers to the place addFloat32 gave the values, so the same writer must later
// go to writeModelFolder with the program. The values must number the product of dims: {8193, 640}
// declares "tensor<fp32, [8193, 640]>" and needs 5,243,520 floats.
std::string blob(WeightBlobWriter& w, const std::string& name, std::vector<std::int64_t> dims,
                 const std::vector<float>& values) {
    std::string type = "tensor<fp32, [";
    for (std::size_t i = 0; i < dims.size(); ++i) type += (i ? ", " : "") + std::to_string(dims[i]);
    type += "]>";
    return type + " " + name + " = const()[name = string(\"" + name +
           "\"), val = " + mlrt::testing::blobTensor("fp32", dims, w.addFloat32(values)) + "];\n";
}

// Members are destroyed in reverse order, so both models are released before the folder object
// they were loaded from; keep dir first.
struct RealSizedModels {
    mlrt::testing::TempDir dir;
    std::shared_ptr<mlrt::Model> decoder;
    std::shared_ptr<mlrt::Model> joint;

    RealSizedModels() {
        const std::string H = std::to_string(kHidden), G = std::to_string(4 * kHidden);
        {
            // Each model has its own writer, in its own block, so its weights land in its own
            // folder and the writer is gone before the next model is built.
            WeightBlobWriter w;
            // One row per token id with the blank included, so ids 0 to 8192 are all valid for the
            // gather below.
            std::string body = blob(w, "embedding", {kVocab, kHidden},
                                    mlrt::testing::randomWeights(std::size_t(kVocab) * kHidden, 1, 0.5f));
            // The layer number goes into the constant names (wih1, whh1, b1), which the lstm
            // operations below refer to by text, and into the seeds, so no two tensors share one:
            // 11, 21 and 31 for the first layer, 12, 22 and 32 for the second. An LSTM stacks the
            // weights of its four parts in one matrix, hence 4 * 640 = 2560 rows. Both layers take
            // 640 inputs, because the embedding is as wide as the hidden state.
            for (int layer = 1; layer <= 2; ++layer) {
                std::string l = std::to_string(layer);
                body += blob(w, "wih" + l, {4 * kHidden, kHidden},
                             mlrt::testing::randomWeights(std::size_t(4) * kHidden * kHidden, 10 + layer, 0.05f));
                body += blob(w, "whh" + l, {4 * kHidden, kHidden},
                             mlrt::testing::randomWeights(std::size_t(4) * kHidden * kHidden, 20 + layer, 0.05f));
                body += blob(w, "b" + l, {4 * kHidden},
                             mlrt::testing::randomWeights(std::size_t(4) * kHidden, 30 + layer, 0.1f));
            }
            // One token goes through both layers as a sequence of length one. The incoming states
            // hold both layers in [2, 1, 640]; the slices at [0, 0, 0] and [1, 0, 0] separate
            // them, and the reshapes drop an axis because lstm takes its initial state as [1,
            // 640]. The new states are joined in the same layer order and reshaped back to [2, 1,
            // 640], so h_out and c_out can serve as the next h_in and c_in. The output y2 becomes
            // [1, 640, 1], the shape the joint declares for decoder_step.
            body += "tensor<fp32, [1, 1, " + H +
                    "]> emb = gather(x = embedding, indices = targets, axis = int32(0));\n"
                    "tensor<fp32, [1, 1, " +
                    H +
                    "]> h0r = slice_by_size(x = h_in, begin = tensor<int32, [3]>([0, 0, 0]), size = tensor<int32, "
                    "[3]>([1, 1, " +
                    H +
                    "]));\n"
                    "tensor<fp32, [1, 1, " +
                    H +
                    "]> c0r = slice_by_size(x = c_in, begin = tensor<int32, [3]>([0, 0, 0]), size = tensor<int32, "
                    "[3]>([1, 1, " +
                    H +
                    "]));\n"
                    "tensor<fp32, [1, 1, " +
                    H +
                    "]> h1r = slice_by_size(x = h_in, begin = tensor<int32, [3]>([1, 0, 0]), size = tensor<int32, "
                    "[3]>([1, 1, " +
                    H +
                    "]));\n"
                    "tensor<fp32, [1, 1, " +
                    H +
                    "]> c1r = slice_by_size(x = c_in, begin = tensor<int32, [3]>([1, 0, 0]), size = tensor<int32, "
                    "[3]>([1, 1, " +
                    H +
                    "]));\n"
                    "tensor<fp32, [1, " +
                    H + "]> h0 = reshape(x = h0r, shape = tensor<int32, [2]>([1, " + H +
                    "]));\n"
                    "tensor<fp32, [1, " +
                    H + "]> c0 = reshape(x = c0r, shape = tensor<int32, [2]>([1, " + H +
                    "]));\n"
                    "tensor<fp32, [1, " +
                    H + "]> h1 = reshape(x = h1r, shape = tensor<int32, [2]>([1, " + H +
                    "]));\n"
                    "tensor<fp32, [1, " +
                    H + "]> c1 = reshape(x = c1r, shape = tensor<int32, [2]>([1, " + H +
                    "]));\n"
                    "tensor<fp32, [1, 1, " +
                    H + "]> y1, tensor<fp32, [1, " + H + "]> hn1, tensor<fp32, [1, " + H +
                    "]> cn1 = lstm(bias = b1, direction = string(\"forward\"), initial_c = c0, initial_h = h0, "
                    "output_sequence = bool(true), weight_hh = whh1, weight_ih = wih1, x = emb);\n"
                    "tensor<fp32, [1, 1, " +
                    H + "]> y2, tensor<fp32, [1, " + H + "]> hn2, tensor<fp32, [1, " + H +
                    "]> cn2 = lstm(bias = b2, direction = string(\"forward\"), initial_c = c1, initial_h = h1, "
                    "output_sequence = bool(true), weight_hh = whh2, weight_ih = wih2, x = y1);\n"
                    "tensor<fp32, [1, " +
                    H + ", 1]> decoder = reshape(x = y2, shape = tensor<int32, [3]>([1, " + H +
                    ", 1]));\n"
                    "tensor<fp32, [2, " +
                    H +
                    "]> hs = concat(axis = int32(0), values = (hn1, hn2));\n"
                    "tensor<fp32, [2, " +
                    H +
                    "]> cs = concat(axis = int32(0), values = (cn1, cn2));\n"
                    "tensor<fp32, [2, 1, " +
                    H + "]> h_out = reshape(x = hs, shape = tensor<int32, [3]>([2, 1, " + H +
                    "]));\n"
                    "tensor<fp32, [2, 1, " +
                    H + "]> c_out = reshape(x = cs, shape = tensor<int32, [3]>([2, 1, " + H + "]));\n";
            std::string params =
                "tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, [2, 1, " + H +
                "]> h_in, tensor<fp32, [2, 1, " + H + "]> c_in";
            // The output names listed here must be variables defined in the body, and the folder
            // has to be written, weights included, before load reads it.
            decoder = mlrt::Model::load(mlrt::testing::writeModelFolder(
                dir.path() / "Decoder.mlmodelc", mlrt::testing::program(params, body, "decoder, h_out, c_out"), &w));
        }
        {
            WeightBlobWriter w;
            // One output row of 8198 scores: 0 to 8191 are tokens, 8192 is the blank, and 8193 to
            // 8197 are the five duration classes.
            const int outputs = kVocab + 5;
            std::vector<float> outBias(outputs, 0.0f);
            outBias[kBlank] = 5.0f;       // mostly blanks, some tokens, as in speech
            // The duration scores are sliced from kVocab onwards, so index 8194 is class 1 of that
            // slice. The replay and steps_per_s both count one joint call per frame and rest on
            // this class winning.
            outBias[kVocab + 1] = 50.0f;  // duration class 1: one frame per step
            std::string body = blob(w, "we", {kHidden, kEncoder},
                                    mlrt::testing::randomWeights(std::size_t(kHidden) * kEncoder, 40, 0.05f)) +
                               blob(w, "be", {kHidden}, mlrt::testing::randomWeights(kHidden, 41, 0.1f)) +
                               blob(w, "wd", {kHidden, kHidden},
                                    mlrt::testing::randomWeights(std::size_t(kHidden) * kHidden, 42, 0.05f)) +
                               blob(w, "bd", {kHidden}, mlrt::testing::randomWeights(kHidden, 43, 0.1f)) +
                               blob(w, "wo", {outputs, kHidden},
                                    mlrt::testing::randomWeights(std::size_t(outputs) * kHidden, 44, 0.2f)) +
                               blob(w, "bo", {outputs}, outBias);
            const std::string V = std::to_string(kVocab);
            // Both inputs are projected to 640 values, added, passed through relu and projected to
            // the 8198 scores. These are split before any argmax, so a duration class can never be
            // chosen as a token, and the softmax covers the 8193 token classes alone. The duration
            // output is the class index 0 to 4 itself, and the top 64 are taken from the raw
            // logits, not from the probabilities. The 1024 is written out here and in the
            // parameters below, so a change to kEncoder must be made in those places too.
            body +=
                "tensor<fp32, [1, 1024]> enc = reshape(x = encoder_step, shape = tensor<int32, [2]>([1, 1024]));\n"
                "tensor<fp32, [1, " +
                H + "]> dec = reshape(x = decoder_step, shape = tensor<int32, [2]>([1, " + H +
                "]));\n"
                "tensor<fp32, [1, " +
                H +
                "]> e = linear(bias = be, weight = we, x = enc);\n"
                "tensor<fp32, [1, " +
                H +
                "]> d = linear(bias = bd, weight = wd, x = dec);\n"
                "tensor<fp32, [1, " +
                H +
                "]> s = add(x = e, y = d);\n"
                "tensor<fp32, [1, " +
                H +
                "]> r = relu(x = s);\n"
                "tensor<fp32, [1, " +
                std::to_string(outputs) +
                "]> out = linear(bias = bo, weight = wo, x = r);\n"
                "tensor<fp32, [1, " +
                V +
                "]> logits = slice_by_size(x = out, begin = tensor<int32, [2]>([0, 0]), size = tensor<int32, "
                "[2]>([1, " +
                V +
                "]));\n"
                "tensor<fp32, [1, 5]> dlogits = slice_by_size(x = out, begin = tensor<int32, [2]>([0, " +
                V +
                "]), size = tensor<int32, [2]>([1, 5]));\n"
                "tensor<int32, [1]> idx = reduce_argmax(x = logits, axis = int32(-1), keep_dims = bool(false));\n"
                "tensor<int32, [1, 1, 1]> token_id = reshape(x = idx, shape = tensor<int32, [3]>([1, 1, 1]));\n"
                "tensor<fp32, [1, " +
                V +
                "]> probs = softmax(x = logits, axis = int32(-1));\n"
                "tensor<fp32, [1]> pmax = reduce_max(x = probs, axes = tensor<int32, [1]>([-1]), keep_dims = "
                "bool(false));\n"
                "tensor<fp32, [1, 1, 1]> token_prob = reshape(x = pmax, shape = tensor<int32, [3]>([1, 1, 1]));\n"
                "tensor<int32, [1]> didx = reduce_argmax(x = dlogits, axis = int32(-1), keep_dims = bool(false));\n"
                "tensor<int32, [1, 1, 1]> duration = reshape(x = didx, shape = tensor<int32, [3]>([1, 1, 1]));\n"
                "tensor<fp32, [1, 64]> top_k_logits, tensor<int32, [1, 64]> top_k_ids = topk(x = logits, k = "
                "int32(64), axis = int32(-1));\n";
            std::string params =
                "tensor<fp32, [1, 1024, 1]> encoder_step, tensor<fp32, [1, " + H + ", 1]> decoder_step";
            joint = mlrt::Model::load(mlrt::testing::writeModelFolder(
                dir.path() / "JointDecisionv3.mlmodelc",
                mlrt::testing::program(params, body, "token_id, token_prob, duration, top_k_ids, top_k_logits"), &w));
        }
    }
};

// The models are built on the first call and kept until the process exits. Callers fetch them
// before their timing loop, so the building is not measured, and whichever benchmark runs first
// waits for it.
RealSizedModels& models() {
    static RealSizedModels instance;
    return instance;
}

// The seed is fixed, so every run decodes the same 1024 × 188 values and token counts can be
// compared between runs.
mlrt::MultiArray encoderOutput() {
    mlrt::MultiArray out({1, kEncoder, kFrames}, mlrt::MultiArrayDataType::Float32);
    auto v = mlrt::testing::randomWeights(std::size_t(kEncoder) * kFrames, 99, 1.0f);
    std::copy(v.begin(), v.end(), out.dataAs<float>());
    return out;
}

// Processor time of the whole process, so that other load on the machine
// does not count.
double cpuSeconds() {
    timespec t{};
    // This clock adds up all threads: two threads busy for one second count as two seconds.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_TdtDecodeWindow(benchmark::State& state) {
    RealSizedModels& m = models();
    const mlrt::MultiArray encoder = encoderOutput();
    ASRConfig config;
    TdtDecodeArguments args;
    // Both lengths cover the full 188 frames, the number the replay loop and the steps_per_s
    // counter also use.
    args.encoderSequenceLength = kFrames;
    args.actualAudioFrames = kFrames;

    // The same model calls alone, on inputs of the same shapes.
    mlrt::MultiArray step({1, kEncoder, 1}, mlrt::MultiArrayDataType::Float32);
    mlrt::MultiArray decStep({1, kHidden, 1}, mlrt::MultiArrayDataType::Float32);
    // The replay passes these same arrays to every joint call and copies no frame into them, so
    // the cost of preparing inputs stays on the decode's side of the subtraction.
    mlrt::DictionaryFeatureProvider jointInput{{"encoder_step", step}, {"decoder_step", decStep}};
    mlrt::MultiArray targets({1, 1}, mlrt::MultiArrayDataType::Int32);
    mlrt::MultiArray length({1}, mlrt::MultiArrayDataType::Int32);
    mlrt::MultiArray h({2, 1, kHidden}, mlrt::MultiArrayDataType::Float32);
    mlrt::MultiArray c({2, 1, kHidden}, mlrt::MultiArrayDataType::Float32);
    // The replay does not carry h_out and c_out back into these inputs either; that bookkeeping
    // also belongs to the decode.
    mlrt::DictionaryFeatureProvider decoderInput{
        {"targets", targets}, {"target_length", length}, {"h_in", h}, {"c_in", c}};

    // The token count is overwritten by each window and so describes the last one, while the two
    // times are sums over all windows.
    std::size_t tokens = 0;
    double decodeSeconds = 0;
    double modelSeconds = 0;
    std::int64_t windows = 0;
    for (auto _ : state) {
        // Each window starts from a fresh state, so no window depends on the one before; the 2
        // matches the two LSTM layers. State and decoder are made before the processor clock is
        // read, so they count in the benchmark's own time but not in decodeSeconds.
        auto decoderState = TdtDecoderState::make(2);
        TdtDecoderV3 decoder(config);
        double start = cpuSeconds();
        TdtHypothesis hyp = decoder.decodeWithTimings(encoder, *m.decoder, *m.joint, decoderState, args);
        decodeSeconds += cpuSeconds() - start;
        tokens = hyp.ySequence.size();
        ++windows;

        // Replay the same model calls alone, in the decode's order (so the
        // weights move through the caches alike): priming, then per frame one
        // joint call and, after a token, one prediction call.
        state.PauseTiming();
        // PauseTiming stops only the benchmark library's timer; the replay is measured with the
        // processor clock, the same one used for the decode.
        double replayStart = cpuSeconds();
        benchmark::DoNotOptimize(m.decoder->prediction(decoderInput));
        std::size_t next = 0;
        for (int t = 0; t < kFrames; ++t) {
            benchmark::DoNotOptimize(m.joint->prediction(jointInput));
            // A loop rather than a single test, because several tokens may carry the same frame.
            // Timestamps {3, 3, 7} give two prediction calls after joint call 3 and one after
            // joint call 7. The index only moves forward, so this needs timestamps in ascending
            // order and within 0 to 187.
            while (next < hyp.timestamps.size() && hyp.timestamps[next] == t) {
                benchmark::DoNotOptimize(m.decoder->prediction(decoderInput));
                ++next;
            }
        }
        modelSeconds += cpuSeconds() - replayStart;
        state.ResumeTiming();
    }
    // A decode that reaches the cap may have made fewer than 188 joint calls, which would falsify
    // the counters below, so the run is marked as an error. SkipWithError does not return from the
    // function, and the counters are still filled in.
    if (tokens >= static_cast<std::size_t>(config.tdtConfig.maxTokensPerChunk))
        state.SkipWithError("token cap reached: joint calls are not one per frame");

    double perWindow = decodeSeconds / static_cast<double>(windows);
    double modelPerWindow = modelSeconds / static_cast<double>(windows);
    state.counters["tokens"] = static_cast<double>(tokens);
    // The time includes the work outside the models: a window of 0.094 s gives 188 / 0.094 = 2000
    // steps per second.
    state.counters["steps_per_s"] = kFrames / perWindow;
    state.counters["model_ms"] = modelPerWindow * 1e3;
    // A decode of 100 ms whose replay takes 90 ms reports 10 %. As the two are measured
    // separately, noise can push a very small share below zero.
    state.counters["outside_models_pct"] = 100.0 * (perWindow - modelPerWindow) / perWindow;
}
// The fixed count keeps the run short: the replay adds about as much work again, which the paused
// timer does not show.
BENCHMARK(BM_TdtDecodeWindow)->Unit(benchmark::kMillisecond)->Iterations(5);

// One joint network call alone, and one prediction network call alone.
void BM_JointCall(benchmark::State& state) {
    RealSizedModels& m = models();
    mlrt::MultiArray step({1, kEncoder, 1}, mlrt::MultiArrayDataType::Float32);
    mlrt::MultiArray decStep({1, kHidden, 1}, mlrt::MultiArrayDataType::Float32);
    mlrt::DictionaryFeatureProvider input{{"encoder_step", step}, {"decoder_step", decStep}};
    // The inputs stay the same, so each iteration repeats the same call. With no prediction call
    // in between, the joint's weights may stay in the caches better than they do during a decode.
    for (auto _ : state) benchmark::DoNotOptimize(m.joint->prediction(input));
}
BENCHMARK(BM_JointCall)->Unit(benchmark::kMicrosecond);

// Each call advances both LSTM layers by one token. With the joint's time this gives a rough check
// of model_ms: a window with 20 tokens makes 188 joint calls and 21 prediction calls, the extra
// one being the priming.
void BM_PredictionNetworkCall(benchmark::State& state) {
    RealSizedModels& m = models();
    mlrt::MultiArray targets({1, 1}, mlrt::MultiArrayDataType::Int32);
    mlrt::MultiArray length({1}, mlrt::MultiArrayDataType::Int32);
    mlrt::MultiArray h({2, 1, kHidden}, mlrt::MultiArrayDataType::Float32);
    mlrt::MultiArray c({2, 1, kHidden}, mlrt::MultiArrayDataType::Float32);
    mlrt::DictionaryFeatureProvider input{{"targets", targets}, {"target_length", length}, {"h_in", h}, {"c_in", c}};
    for (auto _ : state) benchmark::DoNotOptimize(m.decoder->prediction(input));
}
BENCHMARK(BM_PredictionNetworkCall)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out instead of using BENCHMARK_MAIN, so that the thread count is set before any model
// runs.
int main(int argc, char** argv) {
    // One BLAS thread: one-row products gain nothing from more, and the
    // processor-time comparison then counts no idle spinning.
    openblas_set_num_threads(1);
    // Takes the library's own flags, such as --benchmark_filter, out of the arguments, and must
    // come before the benchmarks are run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
