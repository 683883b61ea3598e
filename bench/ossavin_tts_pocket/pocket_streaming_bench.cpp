// PocketTTS streaming on programs with the published sizes of the model's
// compute: a 6-layer flow LM of 1024-wide projections and a 4096-wide MLP
// per step, the same conditioner over a 256-row prefill batch, a fused flow
// decoder of 8 steps of a 512-wide MLP and a Mimi decoder of 2 layers of
// 512 with a 2048-wide MLP, all with seeded random fp16 weights (see
// writeScriptedPipeline). The key/value caches are the real 6 x 2 x 512 x
// 1024 floats and pass through every prediction.
//
// One chunk of six words: a cloned voice of 10 frames and the text are
// prefilled, then 100 frames (8 s of audio) are generated. Reports the time
// to the first frame, the real-time factor (generation time / audio time),
// frames per second after the first frame, limit_ratio (the time of one
// frame's step over the time of copying its bytes once: the weights of the
// flow LM, flow decoder and Mimi decoder and the six key/value caches, see
// bench/support/decode_limits.h) and the peak resident memory of one chunk,
// whole and above what the loaded models hold, on one core and on all
// cores. Not run in CI.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "ossavin/tts/pocket/pocket_tts_synthesizer.h"
#include "support/common/temp_dir.h"
#include "../../tests/ossavin/tts/pocket/pocket_fixture.h"
#include "../support/decode_limits.h"

namespace {

namespace fs = std::filesystem;
using namespace ossavin;
namespace S = PocketTtsSynthesizer;
using Clock = std::chrono::steady_clock;

struct Pack {
    test_support::TempDir dir;
    fs::path root = dir.path() / "v2.1" / "english";
    Pack() {
        testing::writeRepository(dir.path());
        testing::writeScriptedPipeline(root, 1e9, true);
    }
    S::Pipeline pipeline(int threads) const {
        mlrt::ModelConfiguration configuration;
        configuration.maximumThreads = threads;
        const auto open = [&](const char* file) { return mlrt::Model::load(root / file, configuration); };
        using Kind = PocketTtsLayerKeys::ModelKind;
        S::Pipeline p{PocketTtsConstantsLoader::load(root)};
        p.conditioner.stepModel = open("cond_prefill.mlmodelc");
        p.conditioner.prefillModel = p.conditioner.stepModel;
        p.conditioner.stepKeys =
            PocketTtsLayerKeys::discover(p.conditioner.stepModel->description(), Kind::conditioner, 6, "cond_prefill");
        p.conditioner.prefillKeys = p.conditioner.stepKeys;
        p.conditioner.useFastPrefill = true;
        p.flowlmModel = open("flowlm_step.mlmodelc");
        p.flowlmKeys = PocketTtsLayerKeys::discover(p.flowlmModel->description(), Kind::flowLM, 6, "flowlm_step");
        p.flowModel = open("flow_decoder_fused.mlmodelc");
        p.mimiModel = open("mimi_decoder.mlmodelc");
        p.mimiKeys = PocketTtsMimiKeys::discover(p.mimiModel->description());
        p.languageRoot = root;
        return p;
    }
};

const Pack& pack() {
    static const Pack instance;
    return instance;
}

struct TimingSink final : S::FrameSink {
    Clock::time_point start = Clock::now();
    std::optional<double> firstFrameSeconds;
    std::int64_t frames = 0;
    bool stopRequested() override { return false; }
    bool emit(AudioFrame) override {
        if (!firstFrameSeconds) firstFrameSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        ++frames;
        return true;
    }
};

// state.range(0): threads per prediction (0: all cores).
void BM_PocketStreaming(benchmark::State& state) {
    const S::Pipeline pipeline = pack().pipeline(int(state.range(0)));
    const PocketTtsVoiceData voice{std::vector<float>(10 * 1024, 0.01f), 10, std::nullopt};
    double firstFrame = 0, realTime = 0, stepSeconds = 0, steps = 0;
    double peakMiB = 0, peakGrowthMiB = 0;
    for (auto _ : state) {
        const vantoril_bench::PeakResidentScope peak;
        TimingSink sink;
        PocketTtsSeededRNG rng(1);
        S::MimiState mimi = S::loadMimiInitialState(pipeline.languageRoot, pipeline.mimiKeys);
        const auto bos = S::createBosEmbedding(pipeline.constants.bosEmbedding);
        auto cache = S::prefillVoice(voice, pipeline.constants.bosBeforeVoice, pipeline.conditioner);
        S::generateChunk({"a a a a a a", false}, {0, 1, std::nullopt}, std::move(cache), pipeline, 0.7f,
                         PocketTtsLanguage::english, rng, mimi, bos, sink, "Bench chunk");
        const double total = std::chrono::duration<double>(Clock::now() - sink.start).count();
        firstFrame += sink.firstFrameSeconds.value_or(total);
        realTime += total / (double(sink.frames) * 0.08);
        stepSeconds += total - sink.firstFrameSeconds.value_or(total);
        steps += double(sink.frames - 1);
        peakMiB = std::max(peakMiB, peak.peakMiB());
        peakGrowthMiB = std::max(peakGrowthMiB, peak.growthMiB());
        state.counters["frames"] = double(sink.frames);
    }
    state.counters["first_frame_s"] = firstFrame / double(state.iterations());
    state.counters["rtf"] = realTime / double(state.iterations());
    state.counters["frames_per_s"] = steps / stepSeconds;
    const std::size_t cacheBytes = 6 * 2 * 512 * 1024 * sizeof(float);
    std::size_t weightBytes = 0;
    for (const char* model : {"flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc"})
        weightBytes += vantoril_bench::weightFileBytes(pack().root / model);
    vantoril_bench::reportDecodeLimits(state, stepSeconds / steps, weightBytes + cacheBytes, int(state.range(0)));
    state.counters["peak_MiB"] = peakMiB;
    state.counters["peak_growth_MiB"] = peakGrowthMiB;
}
BENCHMARK(BM_PocketStreaming)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
