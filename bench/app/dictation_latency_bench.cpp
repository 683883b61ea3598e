// Key release to pasted text for a 5 s utterance, with the vantoril
// executable on a private desktop (Xvfb, openbox, the accessibility bus, a
// private PulseAudio): the shortcut is held, the utterance is played into
// the microphone at real-time pace, the shortcut is released, and the time
// until the target's text field changes is taken from outside the
// application (a watcher on the accessibility bus reads the field every
// 5 ms). Counters also give the application's own release-to-delivery
// figure from its metrics file.
//
// Two model sets: the tiny one, whose encoder costs nothing (so the figure
// is the application's own overhead), and the same with the arithmetic of a
// FastConformer-sized encoder (24 blocks of width 1024) in its encoder.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "fastconformer_blocks.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "support/desktop/dictation_desktop.h"
#include "support/mlrt/model_folder.h"
#include "support/vantoril_desktop/vantoril_on_desktop.h"

namespace {

using vantoril::e2e::VantorilOnDesktop;

constexpr double kUtteranceSeconds = 5.0;

// The scripted answer through 24 FastConformer blocks whose result is
// multiplied by zero: the values stay, the work is an encoder's.
std::string fastConformerWork(mlrt::testing::WeightBlobWriter& weights) {
    std::string body =
        "tensor<fp32, [1, 188, 1024]> frames = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = scripted);\n";
    body += ossavin::bench::fastConformerBlocks("frames", "blocks", 188, weights);
    body +=
        "tensor<fp32, [1, 1024, 188]> channels = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = blocks);\n"
        "tensor<fp32, [1, 1024, 188]> nothing = mul(x = channels, y = fp32(0.0));\n"
        "tensor<fp32, [1, 1024, 188]> encoder = add(x = scripted, y = nothing);\n";
    return body;
}

// A spoken utterance of exactly kUtteranceSeconds at 48 kHz.
std::vector<std::int16_t> utterance(const std::filesystem::path& folder) {
    auto samples = test_support::spokenSentence(
        "hola mundo, esto es un dictado de cinco segundos para medir cuanto tarda el texto", folder, "es");
    samples.resize(static_cast<std::size_t>(kUtteranceSeconds * 48000), 0);
    return samples;
}

void dictationLatency(benchmark::State& state, bool fastConformer) {
    if (const std::string missing = test_support::missingDesktopTools(); !missing.empty()) {
        state.SkipWithError(("missing: " + missing).c_str());
        return;
    }
    test_support::TempDir scratch;
    test_support::DictationDesktop desktop;
    const auto speech = utterance(scratch.path());
    VantorilOnDesktop app(desktop, scratch.path(),
                          fastConformer ? vantoril::e2e::EncoderWork(fastConformerWork) : vantoril::e2e::EncoderWork());
    app.start({});
    auto target = desktop.openTarget("TargetApp");
    double delivery = 0;
    double audio = 0;
    int dictations = 0;
    for (auto _ : state) {
        auto watch = desktop.watchField("TargetApp", target->title(1), std::chrono::seconds(30));
        const auto before = app.lastDictation();
        desktop.press(VantorilOnDesktop::kShortcut);
        if (!test_support::pollUntil([&] { return app.microphoneInUse(); }, std::chrono::seconds(60))) {
            state.SkipWithError("the application did not record");
            break;
        }
        desktop.speak(speech);
        const auto released = std::chrono::steady_clock::now();
        desktop.release(VantorilOnDesktop::kShortcut);
        const auto changed = watch->waitForChange();
        if (!changed) {
            state.SkipWithError("the text did not arrive");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*changed - released).count());
        // The metrics file is replaced after the paste: wait for this one.
        std::optional<vantoril::e2e::DeliveredDictation> metrics;
        test_support::pollUntil(
            [&] {
                metrics = app.lastDictation();
                return metrics && (!before || metrics->releaseToDeliveryTime != before->releaseToDeliveryTime);
            },
            std::chrono::seconds(60));
        if (metrics) {
            delivery += metrics->releaseToDeliveryTime;
            audio += metrics->audioDuration;
            ++dictations;
        }
        // Back to idle before the next press.
        test_support::pollUntil([&] { return !app.capsuleShown() && !app.microphoneInUse(); },
                                std::chrono::seconds(60));
    }
    if (dictations > 0) {
        state.counters["app_release_to_delivery_ms"] = 1000.0 * delivery / dictations;
        state.counters["audio_s"] = audio / dictations;
    }
}

}  // namespace

BENCHMARK_CAPTURE(dictationLatency, tiny_models, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(dictationLatency, fastconformer_encoder, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
