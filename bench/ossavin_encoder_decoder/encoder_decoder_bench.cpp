// Real-time factor of the offline recognisers on 60 s of spoken audio.
//
// With the tests' tiny model sets (Canary, Cohere, Paraformer, SenseVoice)
// the models do almost no arithmetic, so this measures what the recognisers
// add around the models: windowing, front ends, the decoder loops and
// merging. With a FastConformer-sized encoder (24 blocks of width 1024, see
// fastconformer_blocks.h) in place of the tiny Canary and Cohere encoders,
// it measures the encoder's share, on one core (argument 1) and on every
// core (argument 0).
//
// The same encoder alone, one prediction over 188 frames (about 5 s of
// speech: a dictation's), at 1, 2, 4 and 8 threads, with the machine's load
// average: where the dictation's model time goes.
//
// Counter: rtf = processing time / audio time.
//
// Run: ossavin_encoder_decoder_bench --benchmark_repetitions=1 (each iteration decodes the whole minute)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "ossavin/asr/canary/canary_config.h"
#include "ossavin/asr/canary/canary_manager.h"
#include "ossavin/asr/cohere/cohere_pipeline.h"
#include "fastconformer_blocks.h"
#include "ossavin/asr/paraformer/paraformer_manager.h"
#include "ossavin/asr/sensevoice/sensevoice_manager.h"
#include "ossavin/canary/canary_fixture.h"
#include "ossavin/cohere/cohere_fixture.h"
#include "ossavin/paraformer/paraformer_fixture.h"
#include "ossavin/sensevoice/sensevoice_fixture.h"
#include "mlrt/model/feature_provider.h"
#include "mlrt/model/model.h"
#include "support/common/temp_dir.h"
#include "support/mlrt/model_folder.h"

namespace {

// Both the length of the generated speech and the divisor in reportRtf, so changing it keeps the
// counter consistent.
constexpr double kAudioSeconds = 60.0;

// Builds the samples on the first call and hands every later caller the same vector, so all the
// recognisers decode identical audio.
const std::vector<float>& speech() {
    static const std::vector<float> audio = [] {
        auto spoken = ossavin::testing::spokenAudio(
            "The committee will meet again on Thursday to review the budget and the new schedule", kAudioSeconds);
        // Forces the exact length that reportRtf divides by: 60 × 16000 = 960000 samples. Longer
        // speech is cut, and shorter speech is filled up with zeros.
        spoken.resize(static_cast<std::size_t>(kAudioSeconds * 16000));
        return spoken;
    }();
    return audio;
}

// Expects the sum over all iterations, not the time of one. For example, 9 s spent over 3
// iterations gives 9 / 60 / 3 = 0.05, that is 3 s of work for each minute of audio.
void reportRtf(benchmark::State& state, double seconds) {
    state.counters["rtf"] = benchmark::Counter(seconds / kAudioSeconds / static_cast<double>(state.iterations()));
}

// The folder is declared before the manager and so outlives it, because locals are destroyed in
// reverse order. Writing and loading the models happen before the loop and stay out of the total.
void BM_Canary(benchmark::State& state) {
    test_support::TempDir dir;
    ossavin::testing::writeCanaryModelSet(dir.path());
    const ossavin::CanaryManager manager(
        ossavin::CanaryModels::load(dir.path(), ossavin::CanaryPrecision::int4),
        {ossavin::CanaryConfig::promptEnTranscribePnc.begin(), ossavin::CanaryConfig::promptEnTranscribePnc.end()});
    // Summed by hand with a steady clock, because the rtf counter needs the elapsed seconds as a
    // number inside the function.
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
    // Unlike the Canary manager, the pipeline does not hold the models: they are passed to each
    // transcribeLong call, so they must stay alive through the loop.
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

void BM_Paraformer(benchmark::State& state) {
    test_support::TempDir dir;
    ossavin::testing::writeParaformerModelSet(dir.path());
    const ossavin::ParaformerManager manager(
        ossavin::ParaformerModels::load(dir.path(), ossavin::ParaformerPrecision::fp16));
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Runs the variant that also produces timestamps, so their cost is part of this figure.
        benchmark::DoNotOptimize(manager.transcribeWithTimestamps(std::span<const float>(speech())));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    reportRtf(state, total);
}

void BM_SenseVoice(benchmark::State& state) {
    test_support::TempDir dir;
    ossavin::testing::writeSenseVoiceModelSet(dir.path());
    const ossavin::SenseVoiceManager manager(
        ossavin::SenseVoiceModels::load(dir.path(), ossavin::SenseVoiceEncoderPrecision::fp16), 0, 15);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(manager.transcribeDetailed(std::span<const float>(speech())));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    reportRtf(state, total);
}

// Spells a list as an int32 tensor literal of the model text: ints({0, 2, 1}) gives "tensor<int32,
// [3]>([0, 2, 1])". Permutations, paddings, shapes and slice bounds are all written through it.
std::string ints(const std::vector<std::int64_t>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
}

// The tiny Canary encoder's output, plus zero times the output of the
// FastConformer-sized blocks run over it (so the tokens stay those of the
// tiny set while the full arithmetic is done).
void writeHeavyCanaryEncoder(const std::filesystem::path& folder) {
    // Collects the blocks' weights while the text is generated. The text refers to what is stored
    // here, so this same writer has to reach writeModelFolder at the end.
    mlrt::testing::WeightBlobWriter weights;
    // The paddings are pairs of before and after for each axis. They grow features from [1, 2, 75]
    // to [1, 1024, 188]: 2 + 1022 channels and 75 + 113 frames, with the original values in the
    // leading corner. The blocks want frames before channels, hence the transpose.
    std::string body =
        "tensor<fp32, [1, 1024, 188]> base = pad(constant_val = fp32(0.0), mode = string(\"constant\"), "
        "pad = " +
        ints({0, 0, 0, 1022, 0, 113}) +
        ", x = features);\n"
        "tensor<fp32, [1, 188, 1024]> frames = transpose(perm = " +
        ints({0, 2, 1}) + ", x = base);\n";
    // The frame count must equal the padded length above, since it is written into every shape the
    // blocks declare.
    body += ossavin::bench::fastConformerBlocks("frames", "blocks", 188, weights);
    // Back to channels first, then scaled by zero and added to base. The sum equals base as long
    // as the blocks' values are finite, yet it still names them as an input, which ties the output
    // to their work. The length passes through unchanged.
    body += "tensor<fp32, [1, 1024, 188]> channels = transpose(perm = " + ints({0, 2, 1}) +
            ", x = blocks);\n"
            "tensor<fp32, [1, 1024, 188]> nothing = mul(x = channels, y = fp32(0.0));\n"
            "tensor<fp32, [1, 1024, 188]> encoder = add(x = base, y = nothing);\n"
            "tensor<int32, [1]> encoder_length = identity(x = features_length);\n";
    // The names and shapes in the signature are the contract with the recogniser that loads this
    // folder; the output names must match values defined in the body.
    mlrt::testing::writeModelFolder(
        folder,
        mlrt::testing::program("tensor<fp32, [1, 2, 75]> features, tensor<int32, [1]> features_length", body,
                               "encoder, encoder_length"),
        &weights);
}

// Same scheme as the Canary encoder, but the base comes from feature_length alone. The value lands
// at position [0, 0, 0] of a [1, 438, 4] tensor of zeros (1 + 437 frames, 1 + 3 channels), which
// is then widened to 4 + 1020 = 1024 channels for the blocks. input_features is declared in the
// signature, but no statement reads it.
void writeHeavyCohereEncoder(const std::filesystem::path& folder) {
    mlrt::testing::WeightBlobWriter weights;
    std::string body =
        "tensor<fp32, [1]> lengthF = cast(dtype = string(\"fp32\"), x = feature_length);\n"
        "tensor<fp32, [1, 1, 1]> length3 = reshape(shape = " +
        ints({1, 1, 1}) +
        ", x = lengthF);\n"
        "tensor<fp32, [1, 438, 4]> base = pad(constant_val = fp32(0.0), mode = string(\"constant\"), pad = " +
        ints({0, 0, 0, 437, 0, 3}) +
        ", x = length3);\n"
        "tensor<fp32, [1, 438, 1024]> frames = pad(constant_val = fp32(0.0), mode = string(\"constant\"), pad = " +
        ints({0, 0, 0, 0, 0, 1020}) + ", x = base);\n";
    body += ossavin::bench::fastConformerBlocks("frames", "blocks", 438, weights);
    // Only the first 4 of the 1024 channels are kept, to match the base. Each of them still
    // depends on the whole last block, because its closing normalisation runs over all channels.
    body += "tensor<fp32, [1, 438, 4]> head = slice_by_size(begin = " + ints({0, 0, 0}) +
            ", size = " + ints({1, 438, 4}) +
            ", x = blocks);\n"
            "tensor<fp32, [1, 438, 4]> nothing = mul(x = head, y = fp32(0.0));\n"
            "tensor<fp32, [1, 438, 4]> hidden_states = add(x = base, y = nothing);\n";
    mlrt::testing::writeModelFolder(
        folder,
        mlrt::testing::program("tensor<fp32, [1, 128, 3500]> input_features, tensor<int32, [1]> feature_length", body,
                               "hidden_states"),
        &weights);
}

// Sets just the thread limit and leaves the other settings at their defaults.
mlrt::ModelConfiguration withThreads(int threads) {
    mlrt::ModelConfiguration configuration;
    configuration.maximumThreads = threads;
    return configuration;
}

// Argument: the most threads per prediction (0: one per core).
void BM_CanaryFastConformer(benchmark::State& state) {
    test_support::TempDir dir;
    ossavin::testing::writeCanaryModelSet(dir.path());
    // Must come after writeCanaryModelSet, which would otherwise put its own encoder in this
    // folder. The rest of the set stays tiny.
    writeHeavyCanaryEncoder(dir.path() / "EncoderInt4.mlmodelc");
    const auto configuration = withThreads(static_cast<int>(state.range(0)));
    ossavin::CanaryModels models = ossavin::CanaryModels::load(dir.path(), ossavin::CanaryPrecision::int4);
    // Loads the encoder again under the thread limit and replaces the one that came with the set.
    // The set's other models keep the configuration they were loaded with, so the argument governs
    // the encoder alone.
    models.encoder = mlrt::Model::load(dir.path() / "EncoderInt4.mlmodelc", configuration);
    // The models are moved into the manager, so the encoder has to be swapped before this line.
    const ossavin::CanaryManager manager(std::move(models), {ossavin::CanaryConfig::promptEnTranscribePnc.begin(),
                                                             ossavin::CanaryConfig::promptEnTranscribePnc.end()});
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(manager.transcribe(std::span<const float>(speech())));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    reportRtf(state, total);
}

void BM_CohereFastConformer(benchmark::State& state) {
    test_support::TempDir dir;
    ossavin::testing::writeCohereModelSet(dir.path());
    // Overwrites the encoder inside the q8 folder, so it too has to follow the writing of the
    // model set.
    writeHeavyCohereEncoder(dir.path() / "q8" / "cohere_encoder.mlmodelc");
    auto models = ossavin::CoherePipeline::loadModels(dir.path() / "q8", dir.path() / "q8", dir.path(),
                                                      ossavin::CohereDecoderVariant::v2);
    // As for Canary, only the encoder is reloaded with the requested thread count; the decoder
    // side stays as loadModels set it up.
    models.encoder =
        mlrt::Model::load(dir.path() / "q8" / "cohere_encoder.mlmodelc", withThreads(static_cast<int>(state.range(0))));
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

// Argument: threads. The model is written once and loaded per thread count.
void BM_FastConformerEncoderAlone(benchmark::State& state) {
    // Static, because the library calls this function once per argument and again while it
    // searches for an iteration count. The directory is declared before the folder path, whose
    // initialiser writes into it.
    static test_support::TempDir dir;
    static const std::filesystem::path folder = [] {
        mlrt::testing::WeightBlobWriter weights;
        std::string body =
            "tensor<fp32, [1, 188, 1024]> frames = transpose(perm = " + ints({0, 2, 1}) + ", x = features);\n";
        body += ossavin::bench::fastConformerBlocks("frames", "blocks", 188, weights);
        const auto path = dir.path() / "encoder.mlmodelc";
        mlrt::testing::writeModelFolder(
            path, mlrt::testing::program("tensor<fp32, [1, 1024, 188]> features", body, "blocks"), &weights);
        return path;
    }();
    const auto model = mlrt::Model::load(folder, withThreads(static_cast<int>(state.range(0))));
    // Channels first, as the model's signature declares; the body's opening transpose turns this
    // into [1, 188, 1024]. The element type has to be Float32 for the dataAs<float> copy below.
    mlrt::MultiArray features({1, 1024, 188}, mlrt::MultiArrayDataType::Float32);
    // A fixed seed gives every thread count the same 1024 × 188 = 192512 input values.
    const auto values = mlrt::testing::randomWeights(static_cast<std::size_t>(features.count()), 7, 1.0f);
    std::copy(values.begin(), values.end(), features.dataAs<float>());
    const mlrt::DictionaryFeatureProvider input{{"features", features}};
    benchmark::DoNotOptimize(model->prediction(input));  // first call: plan and buffers
    double load[1] = {0};
    // Asks for one sample, the one-minute average. It is taken before the timed loop, so the
    // loop's own threads do not raise it; a high value hints that other work was competing for the
    // cores.
    getloadavg(load, 1);
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
    state.counters["load_average_before"] = load[0];
}

// No iteration count is fixed for the tiny sets, so the library chooses it; that is why reportRtf
// divides by state.iterations().
BENCHMARK(BM_Canary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cohere)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paraformer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SenseVoice)->Unit(benchmark::kMillisecond);
// A single iteration per argument is enough here, as one pass already runs 24 large blocks for
// every encoder call.
BENCHMARK(BM_CanaryFastConformer)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CohereFastConformer)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// Wall time is needed to compare thread counts: the library's default CPU time covers the main
// thread only and would miss work done on other threads. The minimum time makes each case repeat
// for about 3 s.
BENCHMARK(BM_FastConformerEncoderAlone)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
